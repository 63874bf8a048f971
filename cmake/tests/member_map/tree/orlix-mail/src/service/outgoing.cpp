/*
 * Sending a draft passes only its id to the int overload.
 */
namespace fx {

Result<void> Mail::send(const Draft& d) {
  return send(d.id);
}

Result<void> Mail::send(int id) {
  return {};
}

}  // namespace fx
