// The desktop portal's Settings as the tests need it, on the session bus that
// DBUS_SESSION_BUS_ADDRESS names (a test's own dbus-daemon):
//   corvale_fake_portal silent     owns the portal's name and never answers Read
//   corvale_fake_portal answer N   answers the appearance colour scheme with N; each line
//                                  "N" on stdin changes it and emits SettingChanged
// Prints "ready" once it owns the name; ends when stdin closes.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Impersonates the desktop portal's Settings object on the session bus for tests. main checks the
// mode, connects, exports one object from the introspection XML and claims the portal's name, then
// runs a main loop that watches stdin. onMethodCall answers Read from the Portal state, or in
// silent mode keeps each invocation without replying. onInput sets the scheme from each stdin line
// and emits SettingChanged. Every callback gets the same Portal through its user-data pointer and
// runs from that one loop.
constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* schemeKey = "color-scheme";

// main exports node->interfaces[0], so the Settings interface must stay the first one here. GDBus
// checks the arguments of an incoming Read against this signature before onMethodCall sees them.
constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

// State shared by the callbacks. silent starts true, so only the answer mode has to change it.
struct Portal
{
    bool silent = true;
    guint32 scheme = 0;
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    // Invocations held in silent mode. Nothing ever returns them, so each caller waits until its
    // own timeout.
    std::vector<GDBusMethodInvocation*> unanswered;
};

void onMethodCall (GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto& portal = *static_cast<Portal*> (data);
    if (portal.silent)
    {
        // Kept, so the caller waits for a reply that never comes.
        portal.unanswered.push_back (invocation);
        return;
    }
    const gchar* nameSpace = nullptr;
    const gchar* key = nullptr;
    // &s borrows the strings from parameters instead of copying them, so they need no freeing and
    // last only as long as parameters does.
    g_variant_get (parameters, "(&s&s)", &nameSpace, &key);
    // Any other namespace or key gets a D-Bus error reply instead of a value.
    if (std::strcmp (method, "Read") != 0 || std::strcmp (nameSpace, appearanceNamespace) != 0
        || std::strcmp (key, schemeKey) != 0)
    {
        g_dbus_method_invocation_return_dbus_error (invocation, "org.freedesktop.portal.Error.NotFound",
                                                    "Requested setting not found");
        return;
    }
    // Read wraps the value in a variant of its own.
    g_dbus_method_invocation_return_value (invocation,
                                           g_variant_new ("(v)", g_variant_new_variant (g_variant_new_uint32 (portal.scheme))));
}

gboolean onInput (GIOChannel* channel, GIOCondition, gpointer data)
{
    auto& portal = *static_cast<Portal*> (data);
    gchar* line = nullptr;
    // Reads one line. End of file or an error quits the main loop, and that is how main returns 0
    // once stdin closes.
    const auto status = g_io_channel_read_line (channel, &line, nullptr, nullptr, nullptr);
    if (status != G_IO_STATUS_NORMAL)
    {
        g_free (line);
        g_main_loop_quit (portal.loop);
        return G_SOURCE_REMOVE;
    }
    portal.scheme = static_cast<guint32> (std::strtoul (line, nullptr, 10));
    g_free (line);
    g_dbus_connection_emit_signal (portal.bus, nullptr, portalPath, settingsInterface, "SettingChanged",
                                   g_variant_new ("(ssv)", appearanceNamespace, schemeKey, g_variant_new_uint32 (portal.scheme)),
                                   nullptr);
    // Because of the flush, the signal has left this process by the time a test reads the changed
    // line.
    g_dbus_connection_flush_sync (portal.bus, nullptr, nullptr);
    std::printf ("changed\n");
    std::fflush (stdout);
    return G_SOURCE_CONTINUE;
}

// Runs only once the name is owned, so a test that waits for ready can call Read straight away.
void onNameAcquired (GDBusConnection*, const gchar*, gpointer)
{
    std::printf ("ready\n");
    std::fflush (stdout);
}

// With DO_NOT_QUEUE, a name already owned elsewhere is lost at once instead of waited for, and the
// process exits with status 1.
void onNameLost (GDBusConnection*, const gchar*, gpointer)
{
    std::fprintf (stderr, "fake portal: could not own %s\n", portalName);
    std::exit (1);
}
} // namespace

int main (int argc, char** argv)
{
    Portal portal;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "answer" && argc > 2)
    {
        portal.silent = false;
        portal.scheme = static_cast<guint32> (std::strtoul (argv[2], nullptr, 10));
    }
    else if (mode != "silent")
    {
        std::fprintf (stderr, "usage: corvale_fake_portal silent | answer N\n");
        return 2;
    }

    GError* error = nullptr;
    portal.bus = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, &error);
    if (portal.bus == nullptr)
    {
        std::fprintf (stderr, "fake portal: %s\n", error->message);
        return 1;
    }
    // Stops GLib from ending the process when the bus connection closes, so that event alone does
    // not terminate it.
    g_dbus_connection_set_exit_on_close (portal.bus, FALSE);

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml (introspection, nullptr);
    const GDBusInterfaceVTable vtable { &onMethodCall, nullptr, nullptr, {} };
    // &portal lives on main's stack until main returns, which happens after the loop stops, so the
    // callbacks' pointer outlives every callback.
    g_dbus_connection_register_object (portal.bus, portalPath, node->interfaces[0], &vtable, &portal, nullptr, nullptr);
    g_bus_own_name_on_connection (portal.bus, portalName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &onNameAcquired,
                                  &onNameLost, nullptr, nullptr);

    portal.loop = g_main_loop_new (nullptr, FALSE);
    GIOChannel* input = g_io_channel_unix_new (0);
    // HUP and ERR are watched as well, so a closed stdin still calls onInput, whose failed read
    // stops the loop.
    g_io_add_watch (input, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), &onInput, &portal);
    g_main_loop_run (portal.loop);
    return 0;
}
