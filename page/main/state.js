// Everything the window knows, in one object that every part of the page reads and writes.

export { $, state };
export { patchRecords };

// Sets `flags` on those of `records` whose id is one of `ids` (arrays copied, not shared).
function patchRecords(records, ids, flags) {
  const wanted = new Set(ids);
  for (const record of records) {
    if (!record || !wanted.has(record.id)) continue;
    for (const key of Object.keys(flags)) {
      record[key] = Array.isArray(flags[key]) ? flags[key].slice() : flags[key];
    }
  }
}

const state = {
  accounts: [],
  folders: [],
  views: [],
  agenda: [],
  settings: {},
  place: { kind: "inbox" },
  accountFilter: null,
  filters: { unread: false, mentions: false, attachments: false },
  sort: "newest",
  query: "",
  inbox: [],
  items: [],
  shown: [],
  selected: null,
  message: null,
  remoteOnce: new Set(),
  readTimer: 0,
  pendingRead: null,
  openFailure: null,
  listToken: 0,
  // The accounts the stored lists were read for (their ids).
  listAccounts: "",
  // The shown folder's own sync: { key, error }, the error null while it runs.
  folderSync: null,
  messageToken: 0,
  everything: null,
  searchToken: 0,
  draft: null,
  openedAs: null,
};

const $ = (id) => document.getElementById(id);
