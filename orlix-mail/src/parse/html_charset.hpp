// The charset an HTML document names in its own head, read as browsers read it.
#pragma once

#include <string>
#include <string_view>

namespace orlix_mail::parse::detail {

// The encoding the first <meta charset> or http-equiv Content-Type of the first 1024 bytes
// names (the HTML standard's prescan, labels as the Encoding standard lists them): a name
// iconv knows, "UTF-8" for a UTF-16 label, "" when there is none or the label is unknown or
// UTF-7.
std::string html_meta_charset(std::string_view html);

// The encoding a label of the Encoding standard names, "" for an unknown label.
std::string_view encoding_of_label(std::string_view label);

}  // namespace orlix_mail::parse::detail
