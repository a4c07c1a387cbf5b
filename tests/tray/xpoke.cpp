// A user's hand for the desktop test: pointer clicks and key presses sent through the X test
// extension to the display named by DISPLAY.
//   xpoke click X Y BUTTON
//   xpoke move X Y
//   xpoke key KEYSYM...        (Up, Down, Return, Escape...)
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: xpoke click X Y BUTTON | xpoke move X Y | xpoke key KEYSYM...\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "xpoke: cannot open the display\n");
        return 1;
    }
    int ignored = 0;
    if (!XTestQueryExtension(display, &ignored, &ignored, &ignored, &ignored)) {
        std::fprintf(stderr, "xpoke: the display has no XTEST extension\n");
        return 1;
    }
    if (std::strcmp(argv[1], "click") == 0 && argc == 5) {
        XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
        XSync(display, False);
        usleep(100000);
        const unsigned button = static_cast<unsigned>(std::atoi(argv[4]));
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XSync(display, False);
        usleep(50000);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
    } else if (std::strcmp(argv[1], "move") == 0 && argc == 4) {
        XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    } else if (std::strcmp(argv[1], "key") == 0) {
        for (int i = 2; i < argc; ++i) {
            const KeySym sym = XStringToKeysym(argv[i]);
            const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
            if (!code) {
                std::fprintf(stderr, "xpoke: unknown key %s\n", argv[i]);
                return 2;
            }
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XSync(display, False);
            usleep(50000);
            XTestFakeKeyEvent(display, code, False, CurrentTime);
            XSync(display, False);
            usleep(150000);
        }
    } else {
        std::fprintf(stderr, "xpoke: unknown command %s\n", argv[1]);
        return 2;
    }
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
