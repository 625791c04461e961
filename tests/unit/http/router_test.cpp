#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::http {
namespace {

void rootHandler(ResponseWriter& response, const Request&) { response.write("root"); }
void sectionHandler(ResponseWriter& response, const Request&) { response.write("section"); }
void exactHandler(ResponseWriter& response, const Request&) { response.write("exact"); }
void replacementHandler(ResponseWriter& response, const Request&) { response.write("replacement"); }

Request requestFor(std::string_view method, TargetForm form, std::string_view path, std::string_view rawQuery = {},
                   std::uint32_t minor = 1) {
  Request request;
  request.method = method;
  request.form = form;
  request.path = path;
  request.rawQuery = rawQuery;
  request.versionMinor = minor;
  return request;
}

struct Served {
  int status;
  std::string headers;  // "Name: value\n" for each, in the order set
  std::string body;
};

Served serve(const Router& router, const Request& request) {
  ResponseWriter response;
  router.serve(response, request);
  Served served{response.status(), {}, std::string(response.body())};
  for (std::size_t i = 0; i < response.headerCount(); ++i)
    served.headers += response.header(i).name + ": " + response.header(i).value + "\n";
  return served;
}

TEST(Router, LongestMatchingPatternWins) {
  Router router;
  router.handleFunc("/", rootHandler);
  router.handleFunc("/a/", sectionHandler);
  router.handleFunc("/a/b", exactHandler);
  struct Case {
    const char* path;
    const char* body;
  };
  for (Case c : std::vector<Case>{{"/", "root"},
                                  {"/x", "root"},
                                  {"/a", "root"},  // "/a/" matches only below it
                                  {"/a/", "section"},
                                  {"/a/x", "section"},
                                  {"/a/b", "exact"},
                                  {"/a/b/", "section"},  // a pattern without "/" at its end matches itself only
                                  {"/a/bc", "section"}}) {
    Served served = serve(router, requestFor("GET", TargetForm::Origin, c.path));
    EXPECT_EQ(served.status, 200) << c.path;
    EXPECT_EQ(served.body, c.body) << c.path;
  }
}

TEST(Router, RegisteringAPatternAgainReplacesItsHandler) {
  Router router;
  router.handleFunc("/", rootHandler);
  router.handleFunc("/", replacementHandler);
  EXPECT_EQ(serve(router, requestFor("GET", TargetForm::Origin, "/x")).body, "replacement");
}

TEST(Router, AnswersOfItsOwn) {
  Router router;
  router.handleFunc("/", rootHandler);
  Router empty;
  const std::string notFoundHeaders = "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n";
  struct Case {
    const char* name;
    const Router& router;
    Request request;
    Served expected;
  };
  const std::vector<Case> cases = {
      {"no pattern matches", empty, requestFor("GET", TargetForm::Origin, "/x"),
       {404, notFoundHeaders, "404 page not found\n"}},
      {"connect to an authority", router, requestFor("CONNECT", TargetForm::Authority, ""),
       {404, notFoundHeaders, "404 page not found\n"}},
      {"connect with a path", router, requestFor("CONNECT", TargetForm::Origin, "/x"), {200, "", "root"}},
      {"asterisk on 1.1 closes", router, requestFor("GET", TargetForm::Asterisk, "*"), {400, "Connection: close\n", ""}},
      {"asterisk on 1.0", router, requestFor("GET", TargetForm::Asterisk, "*", {}, 0), {400, "", ""}},
      {"redirect for GET", router, requestFor("GET", TargetForm::Origin, "//a/./b/../c", "q=1&r"),
       {301, "Location: /a/c?q=1&r\nContent-Type: text/html; charset=utf-8\n",
        "<a href=\"/a/c?q=1&amp;r\">Moved Permanently</a>.\n\n"}},
      {"redirect for HEAD", router, requestFor("HEAD", TargetForm::Origin, "/a//"),
       {301, "Location: /a/\nContent-Type: text/html; charset=utf-8\n", ""}},
      {"redirect for POST", router, requestFor("POST", TargetForm::Origin, "/.."), {301, "Location: /\n", ""}},
      {"redirect escapes the location", router, requestFor("GET", TargetForm::Origin, "/a b/./<x>"),
       {301, "Location: /a%20b/%3Cx%3E\nContent-Type: text/html; charset=utf-8\n",
        "<a href=\"/a%20b/%3Cx%3E\">Moved Permanently</a>.\n\n"}},
      {"absolute form without a path", router, requestFor("GET", TargetForm::Absolute, ""),
       {301, "Location: /\nContent-Type: text/html; charset=utf-8\n", "<a href=\"/\">Moved Permanently</a>.\n\n"}},
  };
  for (const Case& c : cases) {
    Served served = serve(c.router, c.request);
    EXPECT_EQ(served.status, c.expected.status) << c.name;
    EXPECT_EQ(served.headers, c.expected.headers) << c.name;
    EXPECT_EQ(served.body, c.expected.body) << c.name;
  }
}

TEST(Router, OnlyAsteriskOnHttp11RefusesAndCloses) {
  EXPECT_TRUE(Router::refusesAndCloses(requestFor("GET", TargetForm::Asterisk, "*")));
  EXPECT_TRUE(Router::refusesAndCloses(requestFor("OPTIONS", TargetForm::Asterisk, "*")));
  EXPECT_FALSE(Router::refusesAndCloses(requestFor("GET", TargetForm::Asterisk, "*", {}, 0)));
  EXPECT_FALSE(Router::refusesAndCloses(requestFor("GET", TargetForm::Origin, "/")));
  EXPECT_FALSE(Router::refusesAndCloses(requestFor("CONNECT", TargetForm::Authority, "")));
}

}  // namespace
}  // namespace kestrin::http
