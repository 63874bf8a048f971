namespace fx {

Mail::Mail(int x) : x_(x) {}

Mail::~Mail() = default;

// Mail::send( is spoken of in a comment, and Mail::open_inner called below: no definitions.
// clang-format off
Result<Mail>
Mail::open(int x) {
  return Mail::open_inner(x);
}
// clang-format on

bool MailBox::open(int x) {
  return x > 0;
}

}  // namespace fx
