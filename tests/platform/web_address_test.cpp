// The address rule every fetch shares: https:// anywhere, http:// only to this computer.
#include <gtest/gtest.h>

#include "platform/web_address.hpp"

namespace {

using qv::platform::is_allowed_web_address;

TEST(WebAddress, HttpsAnywherePlainHttpOnlyToThisComputer) {
    const struct {
        const char* scheme;
        const char* host;
        bool allowed;
    } cases[] = {
        {"https", "www.googleapis.com", true},
        {"HTTPS", "example.com", true},
        {"https", "", false},
        {"http", "127.0.0.1", true},
        {"http", "127.255.3.4", true},
        {"HTTP", "LocalHost", true},
        {"http", "[::1]", true},
        {"http", "[0:0:0:0:0:0:0:1]", true},
        {"http", "[0::0:1]", true},
        {"http", "[::0001]", true},
        {"http", "example.com", false},
        {"http", "128.0.0.1", false},
        {"http", "0.0.0.0", false},
        {"http", "127.0.0", false},
        {"http", "127.0.0.1.1", false},
        {"http", "127.0.0.256", false},
        // A leading zero: a host name to curl and the C library, looked up through DNS.
        {"http", "127.0.0.08", false},
        {"http", "127.09.0.1", false},
        {"http", "127.0.0.01", false},
        {"http", "0127.0.0.1", false},
        {"http", "127.0.0.0", true},
        {"http", "127.0.0.1.evil.example", false},
        {"http", "localhost.evil.example", false},
        {"http", "[::]", false},
        {"http", "[::2]", false},
        {"http", "[1::1]", false},
        {"http", "[::1::]", false},
        {"http", "[0:0:0:0:0:0:0:0:1]", false},
        {"http", "[::ffff:127.0.0.1]", false},
        {"http", "::1", false},
        {"http", "", false},
        {"ftp", "127.0.0.1", false},
        {"file", "localhost", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_web_address(c.scheme, c.host), c.allowed) << c.scheme << "://" << c.host;
}

}  // namespace
