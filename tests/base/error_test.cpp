/*
 * Tests base::Error chaining. wrap puts a message in front of a cause, text() joins the chain with
 * ": ", message() gives only the outer part and cause() the inner error. is() finds a system code
 * anywhere in the chain, given as errc or error_code, and fromErrno takes the generic category's
 * text.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, WrappedTextReadsMessageThenCause) {
  base::Error cause("file too large");
  auto e = base::Error::wrap("frame 3", base::Error::wrap("writing", cause));
  EXPECT_EQ(e.text(), "frame 3: writing: file too large");
  EXPECT_EQ(e.message(), "frame 3");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "writing: file too large");
}

TEST(Error, CauseStaysTestableThroughWrapping) {
  auto timedOut = base::Error::system(std::make_error_code(std::errc::timed_out));
  auto e = base::Error::wrap("read", timedOut);
  EXPECT_TRUE(e.is(std::errc::timed_out));
  EXPECT_TRUE(e.is(std::make_error_code(std::errc::timed_out)));
  EXPECT_FALSE(e.is(std::errc::bad_file_descriptor));
  EXPECT_FALSE(base::Error("plain").is(std::errc::timed_out));
}

TEST(Error, ErrnoGivesTheSystemText) {
  auto e = base::Error::fromErrno(ENOENT);
  EXPECT_EQ(e.text(), std::generic_category().message(ENOENT));
  EXPECT_TRUE(e.is(std::errc::no_such_file_or_directory));
}

}  // namespace
