// A certificate file's replacement taken into use with each allocation (C++'s and OpenSSL's)
// failing in turn: the check must end with the certificate in use or the new one, never without
// one, leak nothing (AddressSanitizer), and leave the watcher able to take the next replacement.
#include "libhttp/TlsContexts.hpp"
#include "support/AllocationFaults.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TestCertificate.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace korvane::test {
namespace {

using korvane::libhttp::TlsContexts;

std::string presented(const TlsContexts& tls) {
    const TlsContexts::Context context = tls.current();
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!context || PEM_write_bio_X509(bio.get(), SSL_CTX_get0_certificate(context.get())) != 1) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void replace(const TestCertificate& folder, const TestCertificate& with) {
    replaceFile(folder.writeFile("next.tmp", with.certificatePem() + with.privateKeyPem()),
                folder.path());
}

TEST(Faults, AReloadEndsWithACertificateInUseWhateverAllocationFails) {
    setExempt(true);
    const TestCertificate first;
    const TestCertificate second;
    const TestCertificate third;
    const FaultRun run =
        failEachInTurn(allocationFaults(), [&](long n, const std::function<void()>& arm) {
            SCOPED_TRACE("failure " + std::to_string(n));
            replace(first, first);
            TlsContexts tls([](const std::string&) {});
            ASSERT_FALSE(tls.load({utf8Text(first.path()), {}, false}));
            replace(first, second);
            // On a thread of its own, as the watcher's: the test's own never fails.
            std::thread watcher([&] {
                arm();
                try {
                    tls.check();
                } catch (const std::bad_alloc&) {
                }
                allocationFaults() = -1;
            });
            watcher.join();
            const std::string inUse = presented(tls);
            EXPECT_TRUE(inUse == first.certificatePem() || inUse == second.certificatePem());
            EXPECT_EQ(tls.reloaded(TlsContexts::File::certificate),
                      inUse == second.certificatePem() ? 1u : 0u);
            replace(first, third);
            tls.check();
            EXPECT_EQ(presented(tls), third.certificatePem()) << "the next replacement is taken";
        });
    EXPECT_GT(run.points, 0);
    std::cout << run.points << " points failed in turn, " << run.openSsl << " of them OpenSSL's\n";
    EXPECT_GT(run.openSsl, 0) << "OpenSSL's allocations are among those";
    setExempt(false);
}

} // namespace
} // namespace korvane::test
