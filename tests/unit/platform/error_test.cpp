#include "halvane/platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace halvane {
namespace {

// Our own conditions keep the numbers clients have always received, but each says what it is:
// these numbers mean other things as Linux errnos (55 is ENOANO, "No anode").
TEST(Error, OwnConditionsGetTheirPublicNumbersAndTheirOwnMessages) {
    struct Row {
        errc condition;
        int code;
        const char* message;
    };
    const Row rows[] = {
        {errc::noSocket, 9, "no socket"},
        {errc::emptyRead, 32, "empty read"},
        {errc::badFamily, 43, "address family neither IPv4 nor IPv6"},
        {errc::shortWrite, 55, "short write: fewer bytes sent than asked"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        const Error error = Error::posix(r.condition);
        EXPECT_EQ(error.domain, Error::kPOSIXErrorDomain);
        EXPECT_EQ(error.code, r.code);
        EXPECT_TRUE(error.userInfo.empty());
        EXPECT_EQ(error.message(), r.message);
        EXPECT_EQ(error.errorCode(), r.condition);
        EXPECT_EQ(std::error_code(r.condition).category().name(), std::string("halvane"));
    }
    EXPECT_NE(Error::posix(errc::shortWrite).message(), std::strerror(55));
}

TEST(Error, LinuxErrnosPassThroughWithTheirOwnText) {
    for (int errnoValue : {EPERM, EBADF, EPIPE, ENOBUFS, EPROTONOSUPPORT, EHOSTUNREACH}) {
        SCOPED_TRACE(errnoValue);
        const Error error = Error::posix(errnoValue);
        EXPECT_EQ(error, (Error{std::string(Error::kPOSIXErrorDomain), errnoValue, {}, {}}));
        EXPECT_EQ(error.message(), std::strerror(errnoValue));
        EXPECT_EQ(error.errorCode(), std::error_code(errnoValue, std::system_category()));
        // The generic category carries errnos too.
        EXPECT_EQ(Error::posix(std::error_code(errnoValue, std::generic_category())).code,
                  errnoValue);
    }
}

// Delegates compare the public pair; what caused it does not take part.
TEST(Error, EqualityIsThePublicPairAndItsExtras) {
    EXPECT_EQ(Error::posix(errc::shortWrite), Error::posix(55));
    EXPECT_EQ(Error::posix(errc::noSocket), Error::posix(EBADF));
    EXPECT_NE(Error::posix(errc::shortWrite), Error::posix(ENOBUFS));
    Error withExtra = Error::cfNetwork(Error::kCFHostErrorUnknown);
    withExtra.userInfo[std::string(Error::kCFGetAddrInfoFailureKey)] = -2;
    EXPECT_NE(withExtra, Error::cfNetwork(Error::kCFHostErrorUnknown));
    EXPECT_NE(Error::cfNetwork(1), Error::posix(1));
}

// Errors built from the public pair alone (as a delegate might): a POSIX code reads as an errno,
// another domain's says only what it is.
TEST(Error, WithoutACauseTheMessageComesFromThePair) {
    const Error posix{std::string(Error::kPOSIXErrorDomain), EACCES, {}, {}};
    EXPECT_EQ(posix.message(), std::strerror(EACCES));
    const Error host = Error::cfNetwork(Error::kCFHostErrorHostNotFound);
    EXPECT_FALSE(host.errorCode());
    EXPECT_EQ(host.message(), "kCFErrorDomainCFNetwork error 1");
}

}  // namespace
}  // namespace halvane
