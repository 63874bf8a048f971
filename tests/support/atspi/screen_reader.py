#!/usr/bin/python3
"""What a screen reader reads of a running program's window, over AT-SPI.

Run with Debian's own python3 (python3-pyatspi / gir1.2-atspi-2.0), on the session bus of the
program under test, which must be a bus of the test's own (the accessibility bus hangs off it):

    screen_reader.py --pid PID [--wait-rows N] [--timeout S] [--tree]

prints one JSON object for the program's window as it stands:

    rows          the message list's rows: name, description, states (a list of AT-SPI
                  state names, e.g. "selected", "focused")
    list          the message list itself: name, states, and "active", the row its
                  active descendant points at (the row holding "focused" or "active"), or null
    focused       the object holding the focus: role, name, description, states, and "id"
    menuButtons   buttons that open a menu (aria-haspopup; WebKitGTK gives them the role
                  "combo box"): name, id, popup, role, "expanded" (true, false, or null when
                  the object carries no expandable state at all), states
    buttons       every button of the page (its tag "button"): name, id, role, popup,
                  "expanded" as above, states
    menus         open menus: name, items
    fields        entries and choices: role, name, description, id, placeholder
    tree          (--tree) the whole tree, each object as [role, name, description, states,
                  children, text], its text being what a paragraph, label or static text reads
                  ("" for other objects)

--wait-rows N waits (bounded by --timeout) until the list shows at least N rows. As a
module: snapshot(pid) answers the same dictionary.

    screen_reader.py --pid PID --events [--timeout S]

listens instead: it prints the line "ready" once its listeners are registered, then one JSON
object a line for each event of the program's objects that a screen reader speaks from, until
SIGTERM or SIGINT or --timeout (default 20 s there too):

    type          the AT-SPI event ("object:state-changed:showing", "object:children-changed:add",
                  "object:text-changed:insert", "object:property-change:accessible-name",
                  "object:announcement")
    detail1       the event's first detail (1 when a state was set, 0 when it was cleared)
    text          the event's own text (inserted text, a new name, an announcement) or ""
    role, name    the object the event came from
    live          that object's "live" attribute (a live region's politeness) or ""
    child         for children-changed, the added or removed object's role and name
"""
import argparse
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

FIELD_ROLES = {"entry", "password text", "text", "combo box", "spin button", "check box",
               "radio button", "slider", "editbar"}


def states(obj):
    try:
        return sorted(Atspi.StateType(s).value_nick.replace("-", " ")
                      for s in obj.get_state_set().get_states())
    except Exception:  # an object gone while it was read
        return []


def attributes(obj):
    try:
        return dict(obj.get_attributes() or {})
    except Exception:
        return {}


def text_of(getter):
    try:
        return getter() or ""
    except Exception:
        return ""


def children(obj):
    try:
        count = obj.get_child_count()
    except Exception:
        return []
    out = []
    for i in range(count):
        try:
            child = obj.get_child_at_index(i)
        except Exception:
            child = None
        if child is not None:
            out.append(child)
    return out


def describe(obj):
    attrs = attributes(obj)
    return {
        "role": text_of(obj.get_role_name),
        "name": text_of(obj.get_name),
        "description": text_of(obj.get_description),
        "states": states(obj),
        "id": attrs.get("id") or attrs.get("html-id") or "",
        "attributes": attrs,
    }


def walk(obj, seen, depth=0):
    """Each object under obj once, depth first, with its description."""
    if depth > 200:
        return
    try:
        key = (obj.get_bus_name(), obj.get_path())
    except Exception:
        key = id(obj)
    if key in seen:
        return
    seen.add(key)
    yield obj
    for child in children(obj):
        yield from walk(child, seen, depth + 1)


def application(pid):
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


TEXT_ROLES = {"paragraph", "label", "static"}


def own_text(obj, role):
    if role not in TEXT_ROLES:
        return ""
    try:
        return Atspi.Text.get_text(obj, 0, Atspi.Text.get_character_count(obj)) or ""
    except Exception:  # no text interface, or gone
        return ""


def tree(obj, depth=0):
    d = describe(obj)
    return [d["role"], d["name"], d["description"], d["states"],
            [tree(c, depth + 1) for c in children(obj)] if depth < 200 else [],
            own_text(obj, d["role"])]


def snapshot(pid, with_tree=False):
    app = application(pid)
    if app is None:
        return {"error": "no application with pid %d on the accessibility bus" % pid}
    objects = [(o, describe(o)) for o in walk(app, set())]
    lists = [(o, d) for o, d in objects if d["id"] == "message-list"]
    if not lists:
        lists = [(o, d) for o, d in objects if d["role"] in ("list box", "list")]
    rows, listed, active = [], None, None
    if lists:
        box, d = lists[0]
        for child in walk(box, set()):
            if child is box:
                continue
            c = describe(child)
            if c["role"] in ("list item", "option"):
                row = {"name": c["name"], "description": c["description"], "states": c["states"]}
                rows.append(row)
                if active is None and ("focused" in c["states"] or "active" in c["states"]):
                    active = row
        listed = {"name": d["name"], "states": d["states"], "active": active}
    focused = next((d for o, d in objects if "focused" in d["states"] and d["role"] != "frame"), None)
    # WebKitGTK hands a button that opens a menu over as a combo box: the page's tag and
    # haspopup say what it is.
    menu_buttons, buttons = [], []
    for o, d in objects:
        a = d["attributes"]
        popup = a.get("haspopup", "")
        expanded = True if "expanded" in d["states"] else False if "expandable" in d["states"] else None
        button = {"name": d["name"], "id": d["id"], "popup": popup, "role": d["role"],
                  "expanded": expanded, "states": d["states"]}
        if a.get("tag") == "button":
            buttons.append(button)
        if popup not in ("", "false") and (a.get("tag") == "button" or "button" in d["role"]):
            menu_buttons.append(button)
    menus = []
    for o, d in objects:
        if d["role"] == "menu" and "showing" in d["states"]:
            items = [describe(c)["name"] for c in walk(o, set()) if c is not o and describe(c)["role"].startswith("menu item")]
            menus.append({"name": d["name"], "items": items})
    fields = [{"role": d["role"], "name": d["name"], "description": d["description"], "id": d["id"],
               "placeholder": d["attributes"].get("placeholder-text", "")}
              for o, d in objects if d["role"] in FIELD_ROLES and d["attributes"].get("tag") != "button"]
    for d in [focused] if focused else []:
        d.pop("attributes", None)
    out = {"rows": rows, "list": listed, "focused": focused, "menuButtons": menu_buttons,
           "buttons": buttons, "menus": menus, "fields": fields}
    if with_tree:
        out["tree"] = tree(app)
    return out


EVENTS = ["object:state-changed:showing", "object:children-changed", "object:text-changed",
          "object:property-change:accessible-name", "object:announcement"]


def event_text(event):
    data = event.any_data
    if isinstance(data, str):
        return data
    return ""


def listen(pid, timeout):
    """Prints the program's events, one JSON line each, from "ready" until a signal or timeout."""
    import signal
    from gi.repository import GLib

    def seen(event):
        source = event.source
        try:
            if source is None or source.get_process_id() != pid:
                return
        except Exception:
            return
        d = describe(source)
        line = {"type": event.type, "detail1": event.detail1, "text": event_text(event),
                "role": d["role"], "name": d["name"], "live": d["attributes"].get("live", "")}
        if event.type.startswith("object:children-changed"):
            child = event.any_data
            try:
                line["child"] = {"role": child.get_role_name(), "name": child.get_name()}
            except Exception:
                line["child"] = None
        sys.stdout.write(json.dumps(line, ensure_ascii=False) + "\n")
        sys.stdout.flush()

    listener = Atspi.EventListener.new(seen)
    for kind in EVENTS:
        listener.register(kind)
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    GLib.timeout_add(int(timeout * 1000), loop.quit)
    # The registrations are calls on the bus: one round trip after them, they hold.
    Atspi.get_desktop(0).get_child_count()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    loop.run()
    for kind in EVENTS:
        listener.deregister(kind)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--wait-rows", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--tree", action="store_true")
    parser.add_argument("--events", action="store_true")
    args = parser.parse_args()
    if args.events:
        return listen(args.pid, args.timeout)
    end = time.monotonic() + args.timeout
    while True:
        got = snapshot(args.pid, args.tree)
        if "error" not in got and len(got["rows"]) >= args.wait_rows:
            break
        if time.monotonic() >= end:
            got.setdefault("error", "the list showed %d rows, not %d, within %.0f s"
                           % (len(got.get("rows", [])), args.wait_rows, args.timeout))
            break
        time.sleep(0.2)
    json.dump(got, sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")
    return 1 if "error" in got else 0


if __name__ == "__main__":
    sys.exit(main())
