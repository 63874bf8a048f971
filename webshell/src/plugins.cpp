/*
 * Provides the dialog and process plugins: commands for the page, and the scripts that put them on
 * its api object. Each command moves its Reply into shared ownership, because the answer comes
 * later, from the file dialog or from the page's word on closing. exit and restart go through
 * detail::ask_to_close first. A restart replaces the process with execv, so it has something to
 * answer only when it failed.
 */
#include "webshell/plugins.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "core.hpp"
#include "image.hpp"
#include "orlix_base/json.hpp"
#include "webshell/args.hpp"

namespace webshell {

namespace {

// Carries the caller's callback through GTK's untyped pointer; on_response frees it.
struct DialogDone {
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<DialogDone*>(data);
  // Stays empty on a cancel, and when the choice has no local path.
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(f);
      g_free(f);
    }
  }
  // Taken out first so that done can run last, with d and the dialog's reference already let go.
  auto done = std::move(d->done);
  delete d;
  g_object_unref(dialog);  // the reference taken when it was shown
  done(std::move(chosen));
}

}  // namespace

void save_dialog(const Window& parent, const SaveOptions& options,
                 std::function<void(std::optional<std::filesystem::path>)> done) {
  // The reference made here lives on after this function returns, until on_response drops it.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent.gtk_window(),
      GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (options.folder)
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.folder->c_str());
  if (!options.name.empty())
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.name.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new DialogDone{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  p.commands.emplace_back("save", [](Invocation& inv) {
    auto title = args::optional_text(inv.args, inv.name, "title");
    if (!title) return inv.reply.error(std::move(title).error());
    auto start = args::optional_text(inv.args, inv.name, "defaultPath");
    if (!start) return inv.reply.error(std::move(start).error());
    SaveOptions options;
    options.title = title->value_or("");
    if (*start && !(*start)->empty()) {
      std::filesystem::path path(**start);
      std::error_code ec;
      // An existing directory sets only the folder; another path is split, so /tmp/out/a.txt gives
      // folder /tmp/out and name a.txt, and a bare a.txt gives only the name. An error while
      // looking counts as no directory.
      if (std::filesystem::is_directory(path, ec)) {
        options.folder = path;
      } else {
        if (path.has_parent_path()) options.folder = path.parent_path();
        options.name = path.filename().string();
      }
    }
    auto reply = std::make_shared<Reply>(std::move(inv.reply));
    save_dialog(inv.window, options, [reply](std::optional<std::filesystem::path> chosen) {
      // A cancel is an answer, not an error: the page gets null in place of a path.
      if (!chosen) return reply->ok("null");
      std::string out;
      orlix_base::json::append_quoted(out, chosen->string());
      reply->ok(std::move(out));
    });
  });
  p.script =
      R"js(    api.dialog = { save: (options) => invoke('plugin:dialog|save', options || {}) };)js";
  return p;
}

namespace {

std::vector<std::string> own_arguments() {
  // Each argument ends with a NUL, so app, NUL, -v, NUL gives {app, -v}, and an empty argument
  // stays as an empty string.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::vector<std::string> out;
  std::string all = s.str(), cur;
  for (char c : all) {
    if (c == '\0')
      out.push_back(std::exchange(cur, {}));
    else
      cur += c;
  }
  return out;
}

// Marks the descriptors from lowest up instead of closing them, so they still work here if execv
// fails.
void close_on_exec_from(int lowest) {
#ifdef CLOSE_RANGE_CLOEXEC
  // Falls through to the listing when the running kernel refuses the call.
  if (::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    if (fd >= lowest) fds.push_back(fd);
  }
  for (int fd : fds) {
    // The listing's own descriptor is among fds but closed by now; F_GETFD fails for it and it is
    // skipped.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Runs the program again in place of this one; answers only why it could not.
std::string restart(const std::vector<std::string>& argv) {
  const std::filesystem::path program = detail::running_image();
  if (program.empty()) return "Could not restart: the program's path is unknown.";
  std::vector<char*> list;
  std::string first = program.string();
  list.push_back(first.data());
  // Leaves out the old argv[0], whose place first takes: {old, -v} run from /opt/app gives
  // /opt/app, -v and the closing null. list only points into first and rest, so both must stay
  // unchanged until execv.
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  for (auto& a : rest) list.push_back(a.data());
  list.push_back(nullptr);
  // The new image opens its own files, sockets and display connection; ours must not linger
  // in it (a kept listening socket or database handle would stand in its way).
  close_on_exec_from(3);
  // On success this does not return: no destructors run, and the page's call gets no answer.
  execv(first.c_str(), list.data());
  return fmt::format("Could not restart: {}", std::strerror(errno));
}

}  // namespace

Plugin process_plugin() {
  (void)detail::executable_at_start();  // resolved now, before an update can replace it
  // Read once here and copied into the restart command, which passes the same arguments on.
  std::vector<std::string> argv = own_arguments();

  Plugin p;
  p.name = "process";
  // Both ask the calling window's page first, as its Close does, and go ahead once it may
  // close or has finished; a page that keeps its window fails the call with its reason.
  p.commands.emplace_back("exit", [](Invocation& inv) {
    // The range fits an int, so the cast below loses nothing; a missing code ends with 0.
    auto code = args::optional_integer(inv.args, inv.name, "code", INT32_MIN, INT32_MAX);
    if (!code) return inv.reply.error(std::move(code).error());
    auto reply = std::make_shared<Reply>(std::move(inv.reply));
    detail::ask_to_close(
        inv.window.internal(),
        [reply, app = inv.app, status = static_cast<int>(code->value_or(0))] {
          reply->ok("null");
          app.exit(status);
        },
        [reply](std::string why) { reply->error(std::move(why)); });
  });
  p.commands.emplace_back("restart", [argv](Invocation& inv) {
    // Answered only with an error: coming back from restart at all means that it failed.
    auto reply = std::make_shared<Reply>(std::move(inv.reply));
    detail::ask_to_close(
        inv.window.internal(), [reply, argv] { reply->error(restart(argv)); },
        [reply](std::string why) { reply->error(std::move(why)); });
  });
  p.script = R"js(    api.process = {
      exit: (code) => invoke('plugin:process|exit', { code: code ?? 0 }),
      relaunch: () => invoke('plugin:process|restart', {}),
    };)js";
  return p;
}

}  // namespace webshell
