// The self-update plug-in: the page asks for a newer release, then has the release it was
// shown downloaded, verified and moved over the running image, hearing the progress as events.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "image.hpp"
#include "orlix_base/json.hpp"
#include "webshell/args.hpp"
#include "webshell/plugins.hpp"
#include "webshell/updater.hpp"

namespace webshell {

namespace {

using orlix_base::fail;
using orlix_base::json::Value;

constexpr char kProgressEvent[] = "webshell://updater";
// A download sees that it is abandoned within about a second.
constexpr std::chrono::seconds kAbandonWait{5};

// The release the last check found, so that the page installs only what the endpoint offered
// and never an address of its own.
struct Offer {
  std::mutex m;
  std::condition_variable settled;  // installing went false
  std::optional<updater::Release> release;
  std::int64_t rid = 0;
  bool installing = false;
  std::atomic<bool> abandoned{false};
};

// Kept with the program's state while a download may run: when the run lets its state go, the
// download is abandoned and its partial file removed before the program ends.
struct AbandonAtEnd {
  std::shared_ptr<Offer> offer;
  ~AbandonAtEnd() {
    if (!offer) return;
    offer->abandoned = true;
    std::unique_lock lock(offer->m);
    offer->settled.wait_for(lock, kAbandonWait, [this] { return !offer->installing; });
  }
};

Result<updater::Settings> settings_of(const AppHandle& app, const UpdaterOptions& options) {
  updater::Settings s;
  const Value* u = app.config().plugins.find("updater");
  const Value* endpoints = u ? u->find("endpoints") : nullptr;
  const Value* pubkey = u ? u->find("pubkey") : nullptr;
  if (!endpoints || !endpoints->is_array() || !pubkey || !pubkey->is_string())
    return fail("The updater is not configured.");
  for (const auto& e : endpoints->items()) {
    if (!e.is_string()) return fail("The updater is not configured.");
    s.endpoints.push_back(e.as_string());
  }
  s.pubkey = pubkey->as_string();
  if (const Value* max = u->find("maxDownloadBytes")) {
    if (!max->is_integer() || max->as_int() <= 0) return fail("The updater is not configured.");
    s.max_download_bytes = static_cast<std::uint64_t>(max->as_int());
  }
  s.current_version = app.config().version;
  s.extra_ca_file = options.extra_ca_file;
  return s;
}

std::string found_json(const updater::Release& r, std::int64_t rid, std::string_view current) {
  orlix_base::json::Writer w;
  w.begin_object()
      .key("rid")
      .integer(rid)
      .key("version")
      .string(r.version)
      .key("currentVersion")
      .string(current)
      .key("notes")
      .string(r.notes)
      .end_object();
  return w.take();
}

std::string progress_json(std::int64_t channel, updater::Event e, std::uint64_t n) {
  orlix_base::json::Writer w;
  w.begin_object().key("channel").integer(channel).key("event");
  if (e == updater::Event::Finished) {
    w.string("Finished").key("data").begin_object().end_object();
  } else {
    const bool started = e == updater::Event::Started;
    w.string(started ? "Started" : "Progress")
        .key("data")
        .begin_object()
        .key(started ? "contentLength" : "chunkLength")
        .unsigned_integer(n)
        .end_object();
  }
  w.end_object();
  return w.take();
}

// The check, on a worker: the release found is the one on offer from now on, unless one is
// being installed.
void check_for_update(Invocation& inv, Offer& offer, const UpdaterOptions& options) {
  auto s = settings_of(inv.app, options);
  if (!s) return inv.reply.error(std::move(s).error());
  auto found = updater::check(*s);
  if (!found) return inv.reply.error(std::move(found).error());
  std::lock_guard lock(offer.m);
  if (!*found) {
    if (!offer.installing) offer.release.reset();
    return inv.reply.ok("null");
  }
  if (offer.installing) return inv.reply.error("An update is being installed.");
  offer.release = std::move(**found);
  ++offer.rid;
  inv.reply.ok(found_json(*offer.release, offer.rid, s->current_version));
}

// The release on offer under `rid`, marked as being installed.
Result<updater::Release> take_offer(Offer& offer, std::int64_t rid) {
  std::lock_guard lock(offer.m);
  if (offer.installing) return fail("An update is already being installed.");
  if (!offer.release || offer.rid != rid)
    return fail("This update is no longer offered; check for updates again.");
  offer.installing = true;
  return *offer.release;
}

void abandon_at_end(const AppHandle& app, const std::shared_ptr<Offer>& offer) {
  if (app.try_state<AbandonAtEnd>()) return;
  auto at_end = std::make_shared<AbandonAtEnd>();
  at_end->offer = offer;
  app.manage(std::move(at_end));
}

// The download's progress as events to the asking window on its channel; none without one.
updater::Progress progress_to(const Invocation& inv, std::optional<std::int64_t> channel) {
  const std::string label = inv.window.label();
  if (!channel || label.empty()) return {};
  return [app = inv.app, label, ch = *channel](updater::Event e, std::uint64_t n) {
    app.emit_to(label, kProgressEvent, progress_json(ch, e, n));
  };
}

// Installed once; a failed attempt stays on offer so that the user can try again.
void settle_offer(Offer& offer, std::int64_t rid, bool installed) {
  {
    std::lock_guard lock(offer.m);
    offer.installing = false;
    if (installed && offer.rid == rid) offer.release.reset();
  }
  offer.settled.notify_all();
}

// The download and install of the release on offer, on a worker.
void install_offered(Invocation& inv, const std::shared_ptr<Offer>& offer,
                     const UpdaterOptions& options, std::int64_t rid,
                     std::optional<std::int64_t> channel) {
  auto s = settings_of(inv.app, options);
  if (!s) return inv.reply.error(std::move(s).error());
  auto release = take_offer(*offer, rid);
  if (!release) return inv.reply.error(std::move(release).error());
  abandon_at_end(inv.app, offer);
  s->abandoned = &offer->abandoned;
  auto done = updater::download_and_install(*s, *release, detail::running_image(),
                                            progress_to(inv, channel));
  settle_offer(*offer, rid, done.has_value());
  if (!done) return inv.reply.error(std::move(done).error());
  inv.reply.ok("null");
}

}  // namespace

Plugin updater_plugin(UpdaterOptions options) {
  (void)detail::executable_at_start();  // before any update can replace it
  if (const auto image = detail::running_image(); !image.empty())
    updater::remove_abandoned_downloads(image);
  auto offer = std::make_shared<Offer>();

  Plugin p;
  p.name = "updater";
  p.commands.emplace_back("check", [offer, options](Invocation& inv) {
    auto held = std::make_shared<Invocation>(std::move(inv));
    held->app.spawn_blocking([held, offer, options] { check_for_update(*held, *offer, options); });
  });
  p.commands.emplace_back("download_and_install", [offer, options](Invocation& inv) {
    auto rid = args::integer(inv.args, inv.name, "rid", INT64_MIN, INT64_MAX);
    if (!rid) return inv.reply.error(std::move(rid).error());
    auto channel = args::optional_integer(inv.args, inv.name, "channel", INT64_MIN, INT64_MAX);
    if (!channel) return inv.reply.error(std::move(channel).error());
    auto held = std::make_shared<Invocation>(std::move(inv));
    held->app.spawn_blocking([held, offer, options, rid = *rid, channel = *channel] {
      install_offered(*held, offer, options, rid, channel);
    });
  });

  // check() answers null or the found update; its downloadAndInstall(onEvent) reports
  // {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}} and
  // {event: "Finished", data: {}} while it runs. It stays here, where the page's tests read it.
  p.script = R"js(    let nextChannel = 1;
    const downloadAndInstall = async (rid, onEvent) => {
      const channel = nextChannel++;
      let stop = null;
      if (typeof onEvent === 'function') {
        stop = await listen('webshell://updater', ({ payload }) => {
          if (payload && payload.channel === channel)
            onEvent({ event: payload.event, data: payload.data });
        });
      }
      try {
        return await invoke('plugin:updater|download_and_install', { rid, channel });
      } finally {
        if (stop) stop().catch(() => {});
      }
    };
    api.updater = {
      check: async () => {
        const found = await invoke('plugin:updater|check', {});
        if (!found) return null;
        return Object.freeze({
          version: found.version,
          currentVersion: found.currentVersion,
          notes: found.notes,
          downloadAndInstall: (onEvent) => downloadAndInstall(found.rid, onEvent),
        });
      },
    };)js";
  return p;
}

}  // namespace webshell
