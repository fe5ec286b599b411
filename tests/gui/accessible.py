"""Reading the probe's windows through AT-SPI."""
import pyatspi

from fixture import wait_for


def application(pid, timeout=180.0):
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        # This process runs no main loop, so the registry's notices of new
        # programs may wait unread: ask for the list afresh each time.
        desktop.clear_cache()
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid and app.childCount > 0:
                    return app
            except Exception:
                continue
        return None
    try:
        return wait_for(find, timeout, what="the accessible application")
    except AssertionError:
        import sys
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.clear_cache()
        sys.stderr.write("accessible programs: %d\n" % desktop.childCount)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                sys.stderr.write("  %s pid %d, %d windows\n" % (app.name, app.get_process_id(), app.childCount))
            except Exception as error:
                sys.stderr.write("  unreadable: %s\n" % error)
        raise


def walk(node):
    """The node and every node below it. A window or menu that closes while
    the tree is read (its objects leave the bus at once) ends its branch."""
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child)


def find_all(app, role=None, name=None, showing=True):
    found = []
    for node in walk(app):
        try:
            if role is not None and node.getRole() != role:
                continue
            if name is not None and node.name != name:
                continue
            if showing and not node.getState().contains(pyatspi.STATE_SHOWING):
                continue
            found.append(node)
        except Exception:
            continue
    return found


def find(app, role=None, name=None, timeout=20.0):
    return wait_for(lambda: (find_all(app, role, name) or [None])[0], timeout,
                    what="accessible %s %r" % (role, name))


def focused(app):
    for node in walk(app):
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                return node
        except Exception:
            continue
    return None


def click(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            action.doAction(i)
            return
    action.doAction(0)


def extents(node):
    """(x, y, width, height) on the screen."""
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def set_text(node, text):
    """Replaces the text of an editable text box, as typing would."""
    node.queryEditableText().setTextContents(text)


def error_box(app, timeout=20.0):
    """The application's open error box: an alert of the error kind with its
    error icon and one OK button. Returns (the alert, its message)."""
    def find():
        for alert in find_all(app, pyatspi.ROLE_ALERT, "Error"):
            buttons = [n.name.replace("_", "") for n in find_all(alert, pyatspi.ROLE_PUSH_BUTTON)]
            texts = [n.name for n in find_all(alert, pyatspi.ROLE_LABEL) if n.name]
            if buttons == ["OK"] and texts and find_all(alert, pyatspi.ROLE_ICON, "Error"):
                return alert, texts[0]
        return None
    return wait_for(find, timeout, what="the error box")


def close_error_box(app, alert, timeout=20.0):
    """Presses the box's OK button and waits until no alert is left."""
    click(find_all(alert, pyatspi.ROLE_PUSH_BUTTON)[0])
    wait_for(lambda: not find_all(app, pyatspi.ROLE_ALERT), timeout, what="the error box to close")
