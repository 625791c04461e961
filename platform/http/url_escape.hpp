#pragma once
#include <string>
#include <string_view>

namespace kestrin::http {

// Appends the path percent-encoded as a URL path: ASCII letters and digits and
// - _ . ~ $ & + , / : ; = @ stay; every other byte becomes '%' and two upper-case hex digits.
void appendEscapedPath(std::string& out, std::string_view path);

// Appends text with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace kestrin::http
