#include "parts.hpp"

#include <string_view>

#include "html_text.hpp"
#include "mime.hpp"
#include "orlix_base/ascii.hpp"

namespace orlix_mail::parse::detail {

namespace ascii = orlix_base::ascii;
namespace {

enum class Kind { Plain, Html, OtherText, Media, Message, Container, Other };

bool is_html(GMimeObject* part) {
  const mime::PartType t = mime::part_type(part);
  return t.type == "text" && t.subtype == "html";
}
bool is_plain(GMimeObject* part) {
  const mime::PartType t = mime::part_type(part);
  return t.type == "text" && t.subtype == "plain";
}
// A multipart without the boundary it must have (RFC 2046 5.1.1): an unreadable Content-Type,
// so its body reads as plain text (RFC 2045 5.2). GMime keeps that body as its prologue.
bool lacks_boundary(GMimeObject* part) {
  if (!GMIME_IS_MULTIPART(part) || g_mime_multipart_get_count(GMIME_MULTIPART(part)) > 0)
    return false;
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  const char* b = ct ? g_mime_content_type_get_parameter(ct, "boundary") : nullptr;
  return !b || !*b;
}

// A text part read as plain text: text/plain, or another text version an alternative fell
// back to (unknown text subtypes read as plain, RFC 2046 4.1.4). Never HTML or a calendar.
bool reads_as_plain(GMimeObject* part) {
  if (lacks_boundary(part)) return true;
  const mime::PartType t = mime::part_type(part);
  return t.type == "text" && t.subtype != "html" && t.subtype != "calendar";
}

Kind kind_of(GMimeObject* part) {
  // A multipart whose boundary was never found has no children: a file of its own.
  if (lacks_boundary(part)) return Kind::Plain;
  if (GMIME_IS_MULTIPART(part))
    return g_mime_multipart_get_count(GMIME_MULTIPART(part)) > 0 ? Kind::Container : Kind::Other;
  if (GMIME_IS_MESSAGE_PART(part)) return Kind::Message;
  const mime::PartType t = mime::part_type(part);
  const std::string& type = t.type;
  const std::string& sub = t.subtype;
  if (type == "text")
    return sub == "plain" ? Kind::Plain : sub == "html" ? Kind::Html : Kind::OtherText;
  if (type == "image" || type == "audio" || type == "video") return Kind::Media;
  if (type == "message" && (sub == "rfc822" || sub == "global")) return Kind::Message;
  return Kind::Other;
}

Kind kind_of(const SplitPart* part) {
  if (!part->children.empty()) return Kind::Container;
  const std::string& type = part->type;
  const std::string& sub = part->subtype;
  if (type == "text")
    return sub == "plain" ? Kind::Plain : sub == "html" ? Kind::Html : Kind::OtherText;
  if (type == "image" || type == "audio" || type == "video") return Kind::Media;
  if (type == "message" && (sub == "rfc822" || sub == "global")) return Kind::Message;
  return Kind::Other;
}

bool disposition_is_attachment(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  if (!d) return false;
  return ascii::lower(mime::view(g_mime_content_disposition_get_disposition(d))) == "attachment";
}

// A name on the type or a filename on the disposition.
bool has_file_name(GMimeObject* part) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  if (ct && g_mime_content_type_get_parameter(ct, "name") != nullptr) return true;
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  return d && g_mime_content_disposition_get_parameter(d, "filename") != nullptr;
}

bool disposition_is_attachment(const SplitPart* part) {
  return part->disposition == "attachment";
}
bool has_file_name(const SplitPart* part) {
  return part->file_name;
}

// The walk reads a tree through these, for GMime's parts and for split ones alike.
std::string subtype_of(GMimeObject* part) {
  return mime::part_type(part).subtype;
}
std::string subtype_of(const SplitPart* part) {
  return part->subtype;
}
int child_count(GMimeObject* part) {
  return g_mime_multipart_get_count(GMIME_MULTIPART(part));
}
int child_count(const SplitPart* part) {
  return static_cast<int>(part->children.size());
}
GMimeObject* child_at(GMimeObject* part, int i) {
  return g_mime_multipart_get_part(GMIME_MULTIPART(part), i);
}
const SplitPart* child_at(const SplitPart* part, int i) {
  return &part->children[static_cast<std::size_t>(i)];
}

// One multipart being walked, with its own copies of the two flags.
template <class Part>
struct Frame {
  Part multipart = nullptr;
  int next = 0;
  std::string subtype;
  bool in_alternative = false;
  bool need_html = true;
  bool need_text = true;
  std::size_t text_at_start = 0;
  std::size_t html_at_start = 0;
  // In an alternative, where the bodies of the first child that gave any end.
  std::optional<std::size_t> text_cut;
  std::optional<std::size_t> html_cut;
  // In an alternative, its last text version that is none of plain, HTML and calendar.
  std::optional<std::size_t> other_text;
};

template <class Part>
void sort_leaf(SortedOf<Part>& out, Frame<Part>& parent, std::size_t index, int position,
               Kind kind) {
  const Part part = out.parts[index];
  const bool text = kind == Kind::Plain || kind == Kind::Html || kind == Kind::OtherText;
  const bool inline_capable = kind == Kind::Plain || kind == Kind::Html || kind == Kind::Media;
  const bool is_inline = inline_capable && !disposition_is_attachment(part) &&
                         (position == 0 || (parent.subtype != "related" &&
                                            (kind == Kind::Media || !has_file_name(part))));

  bool in_text = false;
  bool in_html = false;
  if (is_inline && parent.subtype == "alternative") {
    if (kind == Kind::Plain) {
      out.text_body.push_back(index);
      in_text = true;
    } else if (kind == Kind::Html) {
      out.html_body.push_back(index);
      in_html = true;
    }
  } else if (is_inline) {
    if (parent.in_alternative) {
      if (kind == Kind::Html) parent.need_text = false;
      if (kind == Kind::Plain) parent.need_html = false;
    }
    if (parent.need_text) {
      out.text_body.push_back(index);
      in_text = true;
    }
    if (parent.need_html) {
      out.html_body.push_back(index);
      in_html = true;
    }
  }
  // Another text version of an alternative (text/enriched, say) is one the reader does not
  // show, not a file; a calendar version stays one, for its invitation.
  if (kind == Kind::OtherText && parent.subtype == "alternative" &&
      subtype_of(part) != "calendar") {
    parent.other_text = index;
    return;
  }
  const bool attachment = !text || (kind == Kind::Html ? !in_html : !in_text);
  if (attachment) out.attachments.push_back(index);
}

// Alternatives are versions of one content: of each kind, only the bodies of the first child
// that gave one are kept. The later versions are neither shown nor files.
template <class Part>
void child_done(const SortedOf<Part>& out, Frame<Part>& f) {
  if (f.subtype != "alternative") return;
  if (!f.text_cut && out.text_body.size() != f.text_at_start) f.text_cut = out.text_body.size();
  if (!f.html_cut && out.html_body.size() != f.html_at_start) f.html_cut = out.html_body.size();
}

// An alternative that added bodies of only one kind serves them as the other kind too.
template <class Part>
void end_alternative(SortedOf<Part>& out, const Frame<Part>& f) {
  if (f.subtype != "alternative") return;
  if (f.text_cut) out.text_body.resize(*f.text_cut);
  if (f.html_cut) out.html_body.resize(*f.html_cut);
  const bool added_text = out.text_body.size() != f.text_at_start;
  const bool added_html = out.html_body.size() != f.html_at_start;
  // None of its versions is shown: the last other text version (the one the sender preferred,
  // RFC 2046 5.1.4) is read as plain text rather than lost.
  if (!added_text && !added_html && f.other_text && f.need_text) {
    out.text_body.push_back(*f.other_text);
    return;
  }
  if (!f.need_html || !f.need_text) return;
  if (added_html && !added_text)
    for (std::size_t i = f.html_at_start; i < out.html_body.size(); ++i)
      out.text_body.push_back(out.html_body[i]);
  else if (added_text && !added_html)
    for (std::size_t i = f.text_at_start; i < out.text_body.size(); ++i)
      out.html_body.push_back(out.text_body[i]);
}

template <class Part>
void visit(SortedOf<Part>& out, std::vector<Frame<Part>>& stack, Frame<Part>& parent, Part part,
           int position) {
  out.parts.push_back(part);
  const std::size_t index = out.parts.size() - 1;
  const Kind kind = kind_of(part);
  if (kind != Kind::Container) {
    sort_leaf(out, parent, index, position, kind);
    return;
  }
  Frame<Part> f;  // built before push_back, which may move `parent`
  f.multipart = part;
  f.subtype = subtype_of(part);
  f.in_alternative = parent.in_alternative || f.subtype == "alternative";
  f.need_html = parent.need_html;
  f.need_text = parent.need_text;
  f.text_at_start = out.text_body.size();
  f.html_at_start = out.html_body.size();
  stack.push_back(std::move(f));
}

}  // namespace

std::string media_type(GMimeObject* part) {
  return mime::part_type(part).type;
}

std::string media_subtype(GMimeObject* part) {
  return mime::part_type(part).subtype;
}

namespace {

template <class Part>
SortedOf<Part> sort_tree(Part top) {
  SortedOf<Part> out;
  // The walk keeps its own stack: GMime builds arbitrarily deep trees.
  Frame<Part> root;
  std::vector<Frame<Part>> stack;
  visit(out, stack, root, top, 0);
  while (!stack.empty()) {
    Frame<Part>& f = stack.back();
    if (f.next > 0) child_done(out, f);
    if (f.next >= child_count(f.multipart)) {
      const Frame<Part> done = std::move(f);
      stack.pop_back();
      end_alternative(out, done);
      continue;
    }
    const int position = f.next++;
    const Part child = child_at(f.multipart, position);
    if (!child) continue;
    // visit reads the parent before it may grow the stack.
    visit(out, stack, f, child, position);
  }
  return out;
}

}  // namespace

Sorted sort_parts(GMimeMessage* message) {
  GMimeObject* top = message ? g_mime_message_get_mime_part(message) : nullptr;
  if (!top) return {};
  return sort_tree(top);
}

SortedOf<const SplitPart*> sort_parts(const SplitPart& top) {
  return sort_tree(&top);
}

std::optional<std::string> text_bodies(const Sorted& sorted) {
  std::optional<std::string> out;
  for (const std::size_t i : sorted.text_body) {
    GMimeObject* part = sorted.parts[i];
    std::string text;
    if (is_html(part))
      text = html::to_text(mime::decoded_text(part));
    else if (reads_as_plain(part))
      text = mime::decoded_text(part);
    else
      continue;
    if (!out) {
      out = std::move(text);
      continue;
    }
    if (!out->ends_with('\n')) *out += '\n';
    *out += '\n';
    *out += text;
  }
  return out;
}

std::optional<std::string> html_bodies(const Sorted& sorted) {
  if (!first_html_body(sorted)) return std::nullopt;
  std::string out;
  for (const std::size_t i : sorted.html_body) {
    GMimeObject* part = sorted.parts[i];
    if (is_html(part)) {
      out += mime::decoded_text(part);
    } else if (is_plain(part)) {
      const std::string text = mime::decoded_text(part);
      char* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
      out += "<pre>";
      out += escaped;
      out += "</pre>";
      g_free(escaped);
    }
  }
  return out;
}

std::optional<TextBody> first_text_part(const Sorted& sorted) {
  for (const std::size_t i : sorted.text_body) {
    GMimeObject* part = sorted.parts[i];
    if (is_html(part)) return TextBody{part, true};
    if (reads_as_plain(part)) return TextBody{part, false};
  }
  return std::nullopt;
}

std::optional<std::string> first_text_body(const Sorted& sorted) {
  const auto body = first_text_part(sorted);
  if (!body) return std::nullopt;
  std::string text = mime::decoded_text(body->part);
  return body->html ? html::to_text(text) : text;
}

std::optional<std::string> first_html_body(const Sorted& sorted) {
  for (const std::size_t i : sorted.html_body) {
    if (i >= sorted.parts.size()) break;
    if (is_html(sorted.parts[i])) return mime::decoded_text(sorted.parts[i]);
  }
  return std::nullopt;
}

}  // namespace orlix_mail::parse::detail
