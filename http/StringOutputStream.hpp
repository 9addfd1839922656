#pragma once

#include <korvane/utils/io/output_stream.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// An output stream whose bytes land in one string, so a response body is encoded in place and
// handed on without copying:
//
//     StringOutputStream stream;
//     encoder::Document document(stream, encoder::Document::Format::compact);
//     ...
//     document.close();
//     std::string_view body = stream.written();
//
// The write buffer is the unused tail of the string; when it is full the string grows to its
// capacity, or doubles.
class StringOutputStream : public utils::io::OutputStream<char> {
public:
    StringOutputStream();

    // The bytes written so far.
    std::string_view written() const {
        return std::string_view(text.data(),
                                static_cast<std::size_t>(writePosition() - text.data()));
    }

    std::string_view description() const override;

protected:
    void growWriteBuffer() override;
    std::size_t writeData(const char* data, std::size_t size) override;

private:
    std::string text;
};

} // namespace korvane::plugins::webService
