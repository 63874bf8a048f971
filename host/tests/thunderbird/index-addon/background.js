// Shows each mail folder once in the window's mail tab, which makes Thunderbird parse the mbox
// and write its index (.msf); headless runs never do. Thunderbird answers "An unexpected error
// occurred" for a folder it had to parse, but the index is written all the same.
"use strict";

const WANTED = ["account1://Probe", "account2://Inbox", "account2://Bulk"];

async function run() {
  let ids = [];
  while (!WANTED.every((id) => ids.includes(id))) {
    await new Promise((r) => setTimeout(r, 500));
    ids = (await messenger.folders.query({})).map((f) => f.id);
  }
  const [tab] = await messenger.mailTabs.query({});
  for (const id of WANTED) {
    try {
      await messenger.mailTabs.update(tab.id, { displayedFolder: id });
    } catch (e) {
      console.log(`index: ${id}: ${e.message}`);
    }
  }
  console.log("index: shown");
}
run();
