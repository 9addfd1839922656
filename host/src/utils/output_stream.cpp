/*
 * Hands a block to writeData piece by piece until all of it is taken, and sends a single character
 * the same way when the write buffer cannot grow.
 */
#include <korvane/utils/io/output_stream.hpp>

#include <system_error>

namespace korvane::utils::io {

void OutputStream<char>::writeBlock(const char* data, std::size_t size) {
    while (size != 0) {
        const std::size_t taken = writeData(data, size);
        // Zero would loop forever, and more than size would wrap the unsigned subtraction below.
        if (taken == 0 || taken > size)
            throw std::system_error(std::make_error_code(std::errc::io_error),
                                    "cannot write to " + std::string(description()));
        data += taken;
        size -= taken;
    }
}

void OutputStream<char>::putSlow(char c) {
    growWriteBuffer();
    if (writePosition_ == writeEnd_) {
        writeBlock(&c, 1);
        return;
    }
    *writePosition_++ = c;
}

} // namespace korvane::utils::io
