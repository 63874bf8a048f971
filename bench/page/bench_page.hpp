// The start every page benchmark shares: the real page under the window framework, answered
// by a generated mailbox, running the benchmark's script.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "busy_cores.hpp"
#include "page_driver.hpp"
#include "support/generated_mailbox.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace page_bench {

struct Run {
  int status = 0;  // the program's exit status: 2 without a display, 1 when the run failed
  orlix_base::json::Value value;
};

// Defined for every benchmark's script: a wait for a state, polled every 25 ms for a minute;
// when the minute runs out the script fails with a sentence naming what it waited for.
inline constexpr char kUntil[] = R"js(
  const until = async (test, what) => {
    for (let i = 0; i < 2400; i++) {
      if (test()) return;
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error(`Waited a minute for ${what}, in vain.`);
  };
)js";

// The bound on a whole run: a full-size run on a loaded machine takes minutes.
inline constexpr int kRunSeconds = 900;

// The benchmark's size: its one argument when given (a positive count), else `fallback`; none
// when the argument is not such a count.
inline std::optional<int> size(int argc, char** argv, int fallback) {
  if (argc < 2) return fallback;
  char* end = nullptr;
  const long n = std::strtol(argv[1], &end, 10);
  if (argc > 2 || end == argv[1] || *end != '\0' || n < 1 || n > 1'000'000) {
    std::fprintf(stderr, "usage: %s [size, a positive count; %d unless given]\n", argv[0],
                 fallback);
    return std::nullopt;
  }
  return static_cast<int>(n);
}

// Runs script against a mailbox of `messages` generated messages; `first`, when given, answers
// a command before the mailbox does. Says on stderr why a run failed.
inline Run run(const char* name, int messages, const std::string& script,
               page_test::Handler first = {}) {
  webshell::testing::prepare_environment();
  if (!webshell::testing::display_available()) {
    std::fprintf(stderr, "%s needs a display (run it under xvfb-run)\n", name);
    return {2, {}};
  }
  page_test::Mailbox box(page_test::generate(messages, page_test::local_midnight_ms()));
  auto page = page_test::run_page(
      page_test::page_config("org.orlixoffice.mail.page-bench"),
      [&](webshell::Invocation& inv) { return (first && first(inv)) || box.handle(inv); },
      kUntil + script, {}, kRunSeconds);
  if (!page) {
    std::fprintf(stderr, "%s: %s\n", name, page.error().c_str());
    return {1, {}};
  }
  if (!page->is_object() || page->find("error")) {
    std::fprintf(stderr, "%s: %s\n", name, page->dump().c_str());
    return {1, {}};
  }
  return {0, std::move(*page)};
}

}  // namespace page_bench
