/* xprobe: watches an X server for the benchmark, from outside the program measured.
 *
 *   xprobe startup TITLE
 *       Prints "ready" once it listens, then "mapped WID T" when a top-level window
 *       named TITLE is mapped and "shown WID T" when the server first draws into it
 *       (its first damage), then exits. T: CLOCK_MONOTONIC seconds.
 *
 *   xprobe watch WID X Y WIDTH HEIGHT
 *       Prints "ready", then until standard input ends:
 *         "press T" / "release T"  a pointer button went down / up (raw input events,
 *                                  seen when the server delivers them to the windows)
 *         "region T HASH"          the server drew into the rectangle (window
 *                                  coordinates), which now shows a picture with this
 *                                  hash; the first line is the picture at the start
 *       T: CLOCK_REALTIME seconds, as the board's log and strace print them.
 *
 * Each line is flushed as it is printed. Exit status 2 on bad usage, 1 when the
 * server lacks DAMAGE or XInputExtension 2.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>

#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

static int damageEventBase;

static Display* openDisplay(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "xprobe: cannot open the display\n");
        exit(1);
    }
    int errorBase;
    if (!XDamageQueryExtension(display, &damageEventBase, &errorBase)) {
        fprintf(stderr, "xprobe: the server has no DAMAGE extension\n");
        exit(1);
    }
    return display;
}

/* Damage on windows that disappear before we look at them is no fault here. */
static int ignoreErrors(Display* display, XErrorEvent* error) {
    (void)display;
    (void)error;
    return 0;
}

static int titleIs(Display* display, Window window, const char* title) {
    XTextProperty name;
    int same = 0;
    if (XGetWMName(display, window, &name) && name.value) {
        same = strcmp((const char*)name.value, title) == 0;
        XFree(name.value);
    }
    return same;
}

static int startup(const char* title) {
    Display* display = openDisplay();
    XSetErrorHandler(ignoreErrors);
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    say("ready");

    Window shownWindow = None;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify) {
            /* Watch every new top-level from its creation: its first drawing may
             * follow its mapping closely. */
            XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
            XFlush(display);
        } else if (event.type == MapNotify && shownWindow == None &&
                   titleIs(display, event.xmap.window, title)) {
            shownWindow = event.xmap.window;
            say("mapped 0x%lx %.6f", shownWindow, now(CLOCK_MONOTONIC));
        } else if (event.type == damageEventBase + XDamageNotify) {
            const XDamageNotifyEvent* damage = (const XDamageNotifyEvent*)&event;
            if (shownWindow != None && damage->drawable == shownWindow) {
                say("shown 0x%lx %.6f", shownWindow, now(CLOCK_MONOTONIC));
                XCloseDisplay(display);
                return 0;
            }
        }
    }
}

/* FNV-1a over the rectangle's pixels. */
static uint64_t hashRegion(Display* display, Window window, int x, int y, int width,
                           int height) {
    XImage* image = XGetImage(display, window, x, y, (unsigned)width, (unsigned)height, AllPlanes,
                              ZPixmap);
    if (!image)
        return 0;
    uint64_t hash = 1469598103934665603ull;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned long pixel = XGetPixel(image, column, row);
            for (int byte = 0; byte < 4; ++byte) {
                hash ^= (pixel >> (8 * byte)) & 0xFF;
                hash *= 1099511628211ull;
            }
        }
    }
    XDestroyImage(image);
    return hash;
}

static int watch(Window window, int x, int y, int width, int height) {
    Display* display = openDisplay();
    int opcode, event, error;
    int major = 2, minor = 2; /* 2.1 and later deliver raw events during grabs too */
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        fprintf(stderr, "xprobe: the server has no XInputExtension 2\n");
        return 1;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask = {XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);

    const uint64_t start = hashRegion(display, window, x, y, width, height);
    say("region %.6f %016llx", now(CLOCK_REALTIME), (unsigned long long)start);
    say("ready");

    struct pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        /* Events are timed when they are read from the connection: at the wake-up,
         * or, for those queued while a picture was being fetched, at its end. */
        double readAt = now(CLOCK_REALTIME);
        while (XPending(display)) {
            XEvent next;
            XNextEvent(display, &next);
            const double at = readAt;
            if (next.type == damageEventBase + XDamageNotify) {
                const XRectangle area = ((const XDamageNotifyEvent*)&next)->area;
                if (area.x >= x + width || area.y >= y + height || area.x + area.width <= x ||
                    area.y + area.height <= y)
                    continue;
                const uint64_t hash = hashRegion(display, window, x, y, width, height);
                readAt = now(CLOCK_REALTIME);
                say("region %.6f %016llx", at, (unsigned long long)hash);
            } else if (next.type == GenericEvent && next.xcookie.extension == opcode &&
                       XGetEventData(display, &next.xcookie)) {
                if (next.xcookie.evtype == XI_RawButtonPress)
                    say("press %.6f", at);
                else if (next.xcookie.evtype == XI_RawButtonRelease)
                    say("release %.6f", at);
                XFreeEventData(display, &next.xcookie);
            }
        }
        if (poll(watched, 2, -1) < 0)
            continue;
        if (watched[1].revents) {
            char buffer[256];
            if (read(0, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    XCloseDisplay(display);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "startup") == 0)
        return startup(argv[2]);
    if (argc == 7 && strcmp(argv[1], "watch") == 0)
        return watch((Window)strtoul(argv[2], NULL, 0), atoi(argv[3]), atoi(argv[4]),
                     atoi(argv[5]), atoi(argv[6]));
    fprintf(stderr, "usage: xprobe startup TITLE | xprobe watch WID X Y WIDTH HEIGHT\n");
    return 2;
}
