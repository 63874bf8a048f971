// The recorded mailbox with a few reader shapes added: an HTML message with inline, remote,
// gallery and broken pictures, links of every kind and files lacking members.
import { FIXTURE } from "./browser.mjs";

export const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
export const NEWS = "am4x2k9p1c0:1:42";

export function readerFixture() {
  const f = structuredClone(FIXTURE);
  const base = f.messages["am4x2k9p1c0:1:41"];
  const news = {
    ...structuredClone(base),
    id: NEWS,
    subject: "Pictures and links",
    from: { name: "Pat News", address: "Pat@News.example" },
    date: base.date + 60000,
    seen: false,
    labels: [],
    text: "Pictures and links",
    html: '<p>Hello <a id="web" href="https://shop.example/deal">deal</a> <a id="file" href="file:///etc/passwd">file</a> ' +
      '<a id="mail" href="mailto:a%E0@x.org?subject=Hi%20there&amp;body=Line">mail</a> <a id="js" href="javascript:alert(1)">js</a> ' +
      '<a id="tab" href="java&#x09;script:alert(1)">tab</a> <a id="ftp" href=" FTP://files.example/x">ftp</a></p>' +
      '<img id="logo" src="cid:logo@news" alt="logo" width="20" height="20">' +
      '<img id="banner" src="https://pics.example/banner.png" width="520" height="120" alt="banner">' +
      '<img id="broken" src="cid:broken@news" width="30" height="30">' +
      '<svg width="200" height="20"><a id="svg" href="https://svg.example/"><text x="0" y="15">svg link</text></a>' +
      '<a id="xlink" xlink:href="https://xlink.example/"><text x="80" y="15">xlink</text></a></svg>',
    files: [
      { id: "f1", name: "logo.png", type: "image/png", size: 70, inline: true, cid: "logo@news", url: PNG },
      { id: "f2", name: "broken.png", type: "image/png", size: 70, inline: true, cid: "broken@news", url: "https://track.example/b.png" },
      { id: "f3", name: "photo.png", type: "image/png", size: 2048, inline: false, cid: null, url: PNG },
      { id: "f4", name: "fake.png", type: "image/png", size: 0, inline: false, cid: null, url: "https://track.example/fake.png" },
      { id: "f5", name: "nourl.png", type: "image/png", size: 10, inline: false, cid: null, url: null },
      { id: "f6", type: "application/pdf" },
    ],
    attachments: 4,
  };
  f.messages[NEWS] = news;
  const summary = { ...news };
  for (const key of ["text", "html", "files", "replyTo", "references", "invites"]) delete summary[key];
  f.summaries.unshift(summary);
  return f;
}
