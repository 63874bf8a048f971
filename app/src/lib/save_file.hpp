// Saving an attachment where the user chose: the name the dialog suggests, the dialog itself
// (replaceable, so tests can answer it), and the file write, which other saves share.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orlix_mail/result.hpp"
#include "webshell/app.hpp"
#include "webshell/plugins.hpp"

namespace orlixmail {

// The name the save dialog suggests for an attachment: only its last path component ("/" and
// "\" both count), without control characters, direction embeddings, overrides and isolates,
// or leading dots; "attachment" when nothing is left. A message's file name must not pick the
// folder, make a hidden file or show its type as another one.
std::string suggested_name(std::string_view name);

// The name the temporary file of a save starts with, in the folder saved to.
inline constexpr char kTempPrefix[] = ".orlix-save-";

// Writes bytes to path through a temporary file in the same folder that is then renamed over
// it: a symlink at path is replaced, not followed; an existing file keeps its mode, a new one
// gets 0666 under the umask; on failure the file at path is left as it was and no temporary
// remains. Fails with "Could not save {path}: {e}".
orlix_mail::Status save_file(const std::filesystem::path& path, std::string_view bytes);

using DialogDone = std::function<void(std::optional<std::filesystem::path>)>;

// Shared state that stands in for the native save dialog (tests). Without it the dialog of the
// window framework is shown. Called on the main thread; done may be called later, once.
struct SaveDialog {
  std::function<void(const webshell::Window&, const webshell::SaveOptions&, DialogDone)> show;
};

}  // namespace orlixmail
