# Lists the running "tovami" applications on the accessibility bus ("application<TAB>tovami")
# and their shown top-level windows: one line "role<TAB>name<TAB>showing<TAB>x,y,w,h" each.
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None or app.get_name() != "tovami":
        continue
    print("application\ttovami")
    for j in range(app.get_child_count()):
        w = app.get_child_at_index(j)
        if w is None:
            continue
        showing = w.get_state_set().contains(Atspi.StateType.SHOWING)
        e = w.get_extents(Atspi.CoordType.SCREEN)
        print("%s\t%s\t%d\t%d,%d,%d,%d" % (w.get_role_name(), w.get_name(), showing, e.x, e.y, e.width, e.height))
