#include <gtest/gtest.h>

#include <string>

#include "state/origin.hpp"

namespace oxle {
namespace {

struct Accepted {
    std::string input;
    std::string origin;
};

class OriginAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(OriginAccepted, ReturnsSchemeAndAuthorityAsTyped) {
    EXPECT_EQ(validate_origin(GetParam().input), GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginAccepted,
    testing::Values(Accepted{" https://192.0.2.10/ ", "https://192.0.2.10"},
                    Accepted{"https://192.0.2.10:8443///", "https://192.0.2.10:8443"},
                    Accepted{"http://[::1]:8097", "http://[::1]:8097"},
                    Accepted{"http://127.0.0.1:8097", "http://127.0.0.1:8097"},
                    Accepted{"HTTP://LOCALHOST:8097", "http://LOCALHOST:8097"},
                    Accepted{"https://Library.Example.ORG", "https://Library.Example.ORG"},
                    Accepted{"\thttps://example.org:0\n", "https://example.org:0"},
                    Accepted{"https://example.org:65535", "https://example.org:65535"},
                    Accepted{"https://192.0.2.10:00000000080", "https://192.0.2.10:00000000080"},
                    // Pasted from web pages and chats: no-break space (U+00A0), narrow
                    // no-break space (U+202F), ideographic space (U+3000), line separator.
                    Accepted{"\xC2\xA0https://192.0.2.10:8097\xC2\xA0", "https://192.0.2.10:8097"},
                    Accepted{"\xE2\x80\xAFhttps://example.org/\xE3\x80\x80", "https://example.org"},
                    Accepted{"\xE2\x80\xA8 http://localhost:8097 \xE2\x80\xA8", "http://localhost:8097"}));

struct Refused {
    std::string input;
    std::string message;
};

class OriginRefused : public testing::TestWithParam<Refused> {};

TEST_P(OriginRefused, FailsWithItsMessage) {
    try {
        validate_origin(GetParam().input);
        FAIL() << "accepted " << GetParam().input;
    } catch (const OriginError& error) {
        EXPECT_EQ(error.what(), GetParam().message) << GetParam().input;
    }
}

const std::string ONLY = ORIGIN_ONLY_MESSAGE;
const std::string HTTPS = ORIGIN_HTTPS_MESSAGE;
const std::string PORT = "The port must be a number from 0 to 65535.";

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginRefused,
    testing::Values(Refused{"127.0.0.1:8097", ONLY}, Refused{"localhost:8097", ONLY},
                    Refused{"https://ann:secret@192.0.2.10", ONLY}, Refused{"https://ann@192.0.2.10", ONLY},
                    Refused{"https://192.0.2.10/library", ONLY}, Refused{"https://192.0.2.10?x=1", ONLY},
                    Refused{"https://192.0.2.10#top", ONLY}, Refused{"", ONLY}, Refused{"   ", ONLY},
                    Refused{"https://", ONLY}, Refused{"https://:8443", ONLY}, Refused{"https://[::1", ONLY},
                    Refused{"https://exa mple.org", ONLY},
                    Refused{"https://example.org\r\nX-Injected: 1", ONLY},
                    Refused{"http://192.0.2.10:8097", HTTPS}, Refused{"ftp://192.0.2.10", HTTPS},
                    Refused{"http://localhost.example.org", HTTPS}, Refused{"//192.0.2.10", HTTPS},
                    // A no-break space inside stays and is refused; broken UTF-8 is never trimmed.
                    Refused{"https://192.0.2.10\xC2\xA0:8097", ONLY},
                    Refused{"https://example.org\xC2", ONLY}, Refused{"https://192.0.2.10:99999", PORT},
                    Refused{"https://192.0.2.10:80a", PORT}, Refused{"https://192.0.2.10:8O97", PORT},
                    Refused{"https://192.0.2.10:-1", PORT}));

}  // namespace
}  // namespace oxle
