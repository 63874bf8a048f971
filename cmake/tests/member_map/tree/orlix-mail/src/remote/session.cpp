/*
 * Moves are defaulted, and noop hands a fixed command to run.
 */
namespace fx {

Remote::Remote(Remote&&) noexcept = default;
Remote& Remote::operator=(Remote&&) noexcept = default;

Result<void> Remote::noop() {
  return run("NOOP");
}

}  // namespace fx
