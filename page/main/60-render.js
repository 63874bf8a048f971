// First forms of the sidebar, list and rail drawing: enough to show the accounts, the
// inbox and the loaded list. The sidebar, list and rail changes replace them.

function inboxUnread() {
  let unread = 0;
  for (const group of state.folders) {
    const inbox = (group.folders || []).find((f) => f.role === "inbox");
    if (inbox) unread += inbox.unread || 0;
  }
  return unread;
}

function renderSidebar() {
  const list = $("account-list");
  list.replaceChildren();
  for (const account of state.accounts) {
    const li = node("li");
    const row = node("button", "account-row");
    row.type = "button";
    row.dataset.account = account.id;
    if (state.accountFilter === account.id) row.setAttribute("aria-current", "true");
    const dot = node("span", "account-dot");
    dot.style.setProperty("--dot", account.color);
    const names = node("span", "account-names");
    names.append(node("strong", null, account.label || account.email), node("span", "muted", account.email));
    if (account.error) names.append(node("span", "account-error", account.error));
    row.append(accountAvatar(account), dot, names);
    li.append(row);
    list.append(li);
  }
  $("no-accounts").hidden = state.accounts.length > 0;

  const tree = $("inbox-tree");
  const inbox = node("button", "nav-row nav-primary");
  inbox.type = "button";
  if (state.place.kind === "inbox") inbox.setAttribute("aria-current", "page");
  inbox.append(MailIcons.node("mail"), node("span", "label", "Inbox"));
  const unread = inboxUnread();
  if (unread > 0) inbox.append(node("span", "count", unread));
  const li = node("li");
  li.append(inbox);
  tree.replaceChildren(li);
}

function renderPills() {
  $("account-pills").hidden = state.accounts.length === 0;
}

function renderList(keepSelection) {
  const source = state.everything !== null ? state.everything : state.items;
  state.shown = source.slice().sort((a, b) => (b.date || 0) - (a.date || 0));
  if (state.selected !== null && !keepSelection && !state.shown.some((m) => m.id === state.selected)) {
    state.selected = null;
  }
  if (state.selected === null && state.shown.length > 0 && !keepSelection) state.selected = state.shown[0].id;

  const list = $("message-list");
  list.replaceChildren();
  for (const m of state.shown) {
    const row = node("li", m.seen ? "message-row read" : "message-row");
    row.setAttribute("role", "option");
    row.dataset.id = m.id;
    row.setAttribute("aria-selected", m.id === state.selected ? "true" : "false");
    const lines = node("div", "row-lines");
    const top = node("div", "row-top");
    const from = m.from || {};
    top.append(node("span", "row-sender", from.name || from.address || ""), node("span", "row-time", when(m.date)));
    lines.append(top, node("div", "row-subject", m.subject), node("div", "row-preview", m.preview));
    row.append(node("span", "unread-dot"), avatar(from), lines);
    list.append(row);
  }
}

function showReaderEmpty() {
  $("message").hidden = true;
  $("reader-empty").hidden = false;
}

function renderRail() {
  $("today-date").textContent = railFmt.format(Date.now());
}
