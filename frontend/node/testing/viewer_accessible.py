"""The remote viewer window of process PID as AT-SPI shows it.

viewer_accessible.py GUI_FIXTURE state PID   prints {"status", "buttons": {name: enabled},
                                             "places": the buttons' [x, y, w, h] in order, "active", "canvas"}
viewer_accessible.py GUI_FIXTURE press PID NAME    presses the push button NAME
viewer_accessible.py GUI_FIXTURE menu PID NAME     chooses the open menu's item NAME
"""
import json
import sys

sys.path.insert(0, sys.argv[1])
import pyatspi  # noqa: E402

from accessible import application, click, extents, find, find_all  # noqa: E402


def live_text(node):
    try:
        return node.queryText().getText(0, -1)
    except Exception:
        return node.name or ""


def state(app):
    # Values asked of the window now, not the ones cached from its events.
    app.clear_cache()
    enabled = {}
    places = []
    for button in find_all(app, pyatspi.ROLE_PUSH_BUTTON):
        enabled[button.name] = button.getState().contains(pyatspi.STATE_SENSITIVE)
        places.append(list(extents(button)))
    status = [t for t in (live_text(n) for n in find_all(app, pyatspi.ROLE_LABEL)) if " · " in t]
    frames = find_all(app, pyatspi.ROLE_FRAME)
    canvas = [n for n in find_all(app, None, "Guest display")]
    return {
        "status": status[0] if status else "",
        "buttons": enabled,
        "places": places,
        "active": bool(frames) and frames[0].getState().contains(pyatspi.STATE_ACTIVE),
        "canvas": list(extents(canvas[0])) if canvas else [],
    }


def main():
    command, pid = sys.argv[2], int(sys.argv[3])
    app = application(pid)
    if command == "state":
        print(json.dumps(state(app), sort_keys=True))
    elif command == "press":
        click(find(app, pyatspi.ROLE_PUSH_BUTTON, sys.argv[4]))
    elif command == "menu":
        click(find(app, pyatspi.ROLE_MENU_ITEM, sys.argv[4]))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
