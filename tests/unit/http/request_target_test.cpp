#include "platform/http/request_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::http {
namespace {

using namespace std::string_literals;

const char* formName(TargetForm form) {
  switch (form) {
    case TargetForm::Origin: return "origin";
    case TargetForm::Absolute: return "absolute";
    case TargetForm::Authority: return "authority";
    case TargetForm::Asterisk: return "asterisk";
  }
  return "?";
}

struct ValidCase {
  std::string target;
  bool isConnect = false;
  TargetForm form;
  std::string path;
  std::string query = {};
};

void expectParses(const ValidCase& c) {
  SCOPED_TRACE(testing::Message() << "target \"" << c.target << "\"" << (c.isConnect ? " (CONNECT)" : ""));
  RequestTarget out;
  ASSERT_TRUE(parseRequestTarget(c.target, c.isConnect, out));
  EXPECT_STREQ(formName(out.form), formName(c.form));
  EXPECT_EQ(out.path, c.path);
  EXPECT_EQ(out.rawQuery, c.query);
}

struct InvalidCase {
  std::string target;
  bool isConnect;
};

void expectRejected(const InvalidCase& c) {
  RequestTarget out;
  EXPECT_FALSE(parseRequestTarget(c.target, c.isConnect, out))
      << "target \"" << c.target << "\"" << (c.isConnect ? " (CONNECT)" : "");
}

TEST(RequestTargetForms, ValidTargetsGiveFormPathAndQuery) {
  const std::vector<ValidCase> cases = {
      // Origin form.
      {.target = "/", .form = TargetForm::Origin, .path = "/"},
      {.target = "/health", .form = TargetForm::Origin, .path = "/health"},
      {.target = "/a/b?x", .form = TargetForm::Origin, .path = "/a/b", .query = "x"},
      {.target = "/a?", .form = TargetForm::Origin, .path = "/a"},
      {.target = "/a?b?c", .form = TargetForm::Origin, .path = "/a", .query = "b?c"},
      {.target = "/?x=1&y=2", .form = TargetForm::Origin, .path = "/", .query = "x=1&y=2"},
      {.target = "//a", .form = TargetForm::Origin, .path = "//a"},
      {.target = "/a b", .form = TargetForm::Origin, .path = "/a b"},
      {.target = "/a/../b/./c", .form = TargetForm::Origin, .path = "/a/../b/./c"},
      {.target = "/a#frag", .form = TargetForm::Origin, .path = "/a#frag"},
      {.target = "/a:b", .form = TargetForm::Origin, .path = "/a:b"},
      {.target = "/\x80\xff", .form = TargetForm::Origin, .path = "/\x80\xff"},
      {.target = "/a?\x80 %zz", .form = TargetForm::Origin, .path = "/a", .query = "\x80 %zz"},
      // Not a scheme: first byte is a digit, '+', '-' or '.', or a '/' comes before the ':'.
      {.target = "/http://x", .form = TargetForm::Origin, .path = "/http://x"},
      // Absolute form.
      {.target = "http://example.com", .form = TargetForm::Absolute, .path = ""},
      {.target = "http://example.com/", .form = TargetForm::Absolute, .path = "/"},
      {.target = "http://example.com/a?b", .form = TargetForm::Absolute, .path = "/a", .query = "b"},
      {.target = "http://example.com?b", .form = TargetForm::Absolute, .path = "", .query = "b"},
      {.target = "HTTP://x/y", .form = TargetForm::Absolute, .path = "/y"},
      {.target = "a+b-c.d9://x/y", .form = TargetForm::Absolute, .path = "/y"},
      {.target = "http:///a", .form = TargetForm::Absolute, .path = "/a"},
      {.target = "http://", .form = TargetForm::Absolute, .path = ""},
      {.target = "http://x//y", .form = TargetForm::Absolute, .path = "//y"},
      {.target = "http://x/%41", .form = TargetForm::Absolute, .path = "/A"},
      {.target = "http:/a", .form = TargetForm::Absolute, .path = "/a"},
      {.target = "mailto:x", .form = TargetForm::Absolute, .path = ""},
      {.target = "mailto:x?subject=y", .form = TargetForm::Absolute, .path = "", .query = "subject=y"},
      {.target = "urn:", .form = TargetForm::Absolute, .path = ""},
      // Without CONNECT, "example.com" reads as a scheme and "443" as an opaque part.
      {.target = "example.com:443", .form = TargetForm::Absolute, .path = ""},
      {.target = "http://[::1]:80/x", .form = TargetForm::Absolute, .path = "/x"},
      {.target = "http://u@h/", .form = TargetForm::Absolute, .path = "/"},
      {.target = "http://u/@h/", .form = TargetForm::Absolute, .path = "/@h/"},  // the authority ends at '/'
      // A CONNECT whose target is a path is origin form like any other request.
      {.target = "/path", .isConnect = true, .form = TargetForm::Origin, .path = "/path"},
      {.target = "/path?q", .isConnect = true, .form = TargetForm::Origin, .path = "/path", .query = "q"},
      // Authority form.
      {.target = "example.com:443", .isConnect = true, .form = TargetForm::Authority, .path = ""},
      {.target = "example.com", .isConnect = true, .form = TargetForm::Authority, .path = ""},
      {.target = "u:p@example.com:443", .isConnect = true, .form = TargetForm::Authority, .path = ""},
      {.target = "[::1]:443", .isConnect = true, .form = TargetForm::Authority, .path = ""},
      {.target = ":80", .isConnect = true, .form = TargetForm::Authority, .path = ""},
      // Asterisk form, whatever the method.
      {.target = "*", .form = TargetForm::Asterisk, .path = "*"},
      {.target = "*", .isConnect = true, .form = TargetForm::Asterisk, .path = "*"},
  };
  for (const ValidCase& c : cases) expectParses(c);
}

TEST(RequestTargetForms, InvalidTargetsAreRejected) {
  const std::vector<InvalidCase> cases = {
      {"", false},
      {"", true},
      {"foo", false},
      {"%2F", false},
      {"?x", false},
      {"**", false},
      {"*?", false},
      {":", false},
      {":/a", false},
      {"://x/", false},
      {"1http://x/", false},   // no scheme, so not a path either
      {"+a:/", false},
      {".a:/", false},
      {"a?b:/c", false},       // '?' ends the would-be scheme: no scheme, no leading '/'
      // A CONNECT target that is not a path is a bare authority: no query, no path.
      {"example.com:443?x", true},
      {"example.com/", true},
      {"http://example.com/", true},
      {"h:x", true},
      {"[::1", true},
  };
  for (const InvalidCase& c : cases) expectRejected(c);
}

TEST(RequestTargetValidity, ControlBytesAreRejectedAnywhere) {
  for (int b = 0; b < 0x100; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const bool control = b < 0x20 || b == 0x7F;
    RequestTarget out;
    // In the path any other byte is taken as it is, except a '%' that starts no escape.
    EXPECT_EQ(parseRequestTarget("/a" + byte + "b", false, out), !control && b != '%') << "path byte " << b;
    EXPECT_EQ(parseRequestTarget("/a?" + byte, false, out), !control) << "query byte " << b;
    if (control) {
      EXPECT_FALSE(parseRequestTarget("http://h/" + byte, false, out)) << "absolute path byte " << b;
      EXPECT_FALSE(parseRequestTarget("h" + byte + ":443", true, out)) << "authority byte " << b;
      EXPECT_FALSE(parseRequestTarget("*" + byte, false, out)) << "byte " << b << " after '*'";
    }
  }
}

TEST(RequestTargetDecoding, PercentEscapesInThePathAreDecoded) {
  const std::vector<ValidCase> cases = {
      {"/%41", false, TargetForm::Origin, "/A", ""},
      {"/a%2Fb", false, TargetForm::Origin, "/a/b", ""},
      {"/a%2fb", false, TargetForm::Origin, "/a/b", ""},
      {"/%41%42%43", false, TargetForm::Origin, "/ABC", ""},
      {"/x%25", false, TargetForm::Origin, "/x%", ""},
      {"/%2541", false, TargetForm::Origin, "/%41", ""},
      {"/a%00b", false, TargetForm::Origin, "/a\0b"s, ""},
      {"/%3F?q", false, TargetForm::Origin, "/?", "q"},
      {"/%C3%A9", false, TargetForm::Origin, "/\xC3\xA9", ""},
      {"/%ff", false, TargetForm::Origin, "/\xff", ""},
      {"/a+b", false, TargetForm::Origin, "/a+b", ""},
      {"/%2e%2E/", false, TargetForm::Origin, "/../", ""},
      {"/a?%zz", false, TargetForm::Origin, "/a", "%zz"},  // the query is left alone
  };
  for (const ValidCase& c : cases) expectParses(c);
}

TEST(RequestTargetDecoding, BrokenEscapesAreRejected) {
  const std::vector<InvalidCase> cases = {
      {"/%", false},       {"/%4", false},       {"/%zz", false},         {"/%4g", false},
      {"/%g4", false},     {"/a%?b=1", false},   {"/a%4?b", false},       {"http://x/%", false},
      {"http://x/a%z1", false},
  };
  for (const InvalidCase& c : cases) expectRejected(c);
}

TEST(RequestTargetAuthority, HostUserinfoAndPortRules) {
  const std::vector<std::string> valid = {
      "http://h/",
      "http://h",
      "http://h:/",
      "http://h:80/",
      "http://h:80:90/",           // only the text after the last ':' is the port
      "http://a.b-c_d~e/",
      "http://!$&'()*+,;=/",
      "http://<>\"/",
      "http://a]b[/",              // brackets are host bytes when the host does not open with '['
      "http://\xC3\xA9.example/",
      "http://%C3%A9/",
      "http://%c3%a9/",
      "http://%25/",
      "http://[::1]/",
      "http://[::1]:/",
      "http://[::1]:8080/",
      "http://[]/",
      "http://[fe80::1%25eth0]/",
      "http://u@h/",
      "http://u:p@h:1/",
      "http://a@b@h/",             // userinfo ends at the last '@'
      "http://@h/",
      "http://-._:~!$&'()*+,;=%41@h/",
      "http://u@/",
  };
  const std::vector<std::string> invalid = {
      "http://a b/",
      "http://h:8x/",
      "http://h: 80/",
      "http://h:-1/",
      "http://[::1/x",
      "http://[::1]x/",
      "http://[::1]:8a/",
      "http://[::1]::/",
      "http://[a b]/",
      "http://%41/",               // an escape for an ASCII byte other than '%'
      "http://%7F/",
      "http://%4/",
      "http://%zz/",
      "http://h%/",
      "http://h#f/",
      "http://h{/",
      "http://h}/",
      "http://h|/",
      "http://h\\/",
      "http://h^/",
      "http://h`/",
      "http://u v@h/",
      "http://u\"@h/",             // '"' is a host byte but not a userinfo byte
      "http://u<@h/",
      "http://u%zz@h/",
      "http://u%4@h/",
  };
  for (const std::string& target : valid) {
    RequestTarget out;
    EXPECT_TRUE(parseRequestTarget(target, false, out)) << target;
    EXPECT_TRUE(parseRequestTarget(target.substr(7, target.find('/', 7) - 7), true, out))
        << "CONNECT " << target;
  }
  for (const std::string& target : invalid) {
    RequestTarget out;
    EXPECT_FALSE(parseRequestTarget(target, false, out)) << target;
    size_t end = target.find('/', 7);
    EXPECT_FALSE(parseRequestTarget(target.substr(7, end - 7), true, out)) << "CONNECT " << target;
  }
}

TEST(RequestTargetBounds, ReadsNothingPastTheEndOfTheView) {
  // The request line hands over views into a larger buffer: the bytes after the view must not
  // complete an escape, start a query or extend an authority.
  const std::string buffer = "/%41?q";
  RequestTarget out;
  EXPECT_FALSE(parseRequestTarget(std::string_view(buffer).substr(0, 3), false, out));
  EXPECT_FALSE(parseRequestTarget(std::string_view(buffer).substr(0, 2), false, out));
  ASSERT_TRUE(parseRequestTarget(std::string_view(buffer).substr(0, 4), false, out));
  EXPECT_EQ(out.path, "/A");
  EXPECT_TRUE(out.rawQuery.empty());

  const std::string absolute = "http://h:80x/";
  ASSERT_TRUE(parseRequestTarget(std::string_view(absolute).substr(0, 11), false, out));
  EXPECT_TRUE(out.path.empty());
  EXPECT_TRUE(parseRequestTarget(std::string_view(absolute).substr(7, 4), true, out));
}

TEST(RequestTargetReuse, ReusedResultCarriesNothingOver) {
  RequestTarget out;
  const char buffer[] = "/long/enough/to/allocate/a/buffer?x=1";
  std::string_view first(buffer);
  ASSERT_TRUE(parseRequestTarget(first, false, out));
  // The query is a view into the target, not a copy.
  EXPECT_EQ(out.rawQuery.data(), buffer + first.find('?') + 1);

  ASSERT_TRUE(parseRequestTarget("/b", false, out));
  EXPECT_EQ(out.path, "/b");
  EXPECT_TRUE(out.rawQuery.empty());

  ASSERT_TRUE(parseRequestTarget("/a%41?y", false, out));
  ASSERT_TRUE(parseRequestTarget("*", false, out));
  EXPECT_EQ(out.form, TargetForm::Asterisk);
  EXPECT_EQ(out.path, "*");
  EXPECT_TRUE(out.rawQuery.empty());

  ASSERT_TRUE(parseRequestTarget("/a?y", false, out));
  ASSERT_TRUE(parseRequestTarget("h:443", true, out));
  EXPECT_EQ(out.form, TargetForm::Authority);
  EXPECT_TRUE(out.path.empty());
  EXPECT_TRUE(out.rawQuery.empty());

  ASSERT_TRUE(parseRequestTarget("/a?y", false, out));
  ASSERT_TRUE(parseRequestTarget("http://h", false, out));
  EXPECT_TRUE(out.path.empty());
  EXPECT_TRUE(out.rawQuery.empty());

  ASSERT_TRUE(parseRequestTarget("/a", false, out));
  ASSERT_TRUE(parseRequestTarget("mailto:x", false, out));
  EXPECT_TRUE(out.path.empty());
}

}  // namespace
}  // namespace kestrin::http
