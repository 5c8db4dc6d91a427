#include "platform/DesktopAppearance.h"
#include "platform/ThreadName.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace corvale::platform
{
namespace
{
constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* schemeKey = "color-scheme";
constexpr const char* gnomeSchema = "org.gnome.desktop.interface";
constexpr int portalTimeoutMs = 1000;
constexpr guint setupWaitMs = 250;

// The portal's Read wraps the value in one variant more than ReadOne and the signal do.
ColourScheme schemeFromVariant (GVariant* value)
{
    GVariant* inner = g_variant_ref (value);
    while (g_variant_is_of_type (inner, G_VARIANT_TYPE_VARIANT))
    {
        GVariant* next = g_variant_get_variant (inner);
        g_variant_unref (inner);
        inner = next;
    }
    const auto scheme = g_variant_is_of_type (inner, G_VARIANT_TYPE_UINT32)
                            ? colourSchemeFromPortalValue (g_variant_get_uint32 (inner))
                            : ColourScheme::unknown;
    g_variant_unref (inner);
    return scheme;
}

// Without an address GLib would try to autolaunch a bus through X11; only a bus that
// already runs is asked.
bool sessionBusExists()
{
    if (const char* address = std::getenv ("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != 0)
        return true;
    const char* runtime = std::getenv ("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == 0)
        return false;
    struct stat info {};
    return ::stat ((std::string (runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK (info.st_mode);
}

// GNOME's setting comes through dconf, which watches it over the session bus. With no bus
// and an X display named, GLib starts one by forking the whole host (dbus-launch) from
// dconf's thread: a stall of the host's audio thread. Then nothing is followed.
bool glibWouldStartABus()
{
    return std::getenv ("DISPLAY") != nullptr;
}
} // namespace

class DesktopAppearanceWatcher::Loop
{
public:
    Loop()
    {
        context = g_main_context_new();
        loop = g_main_loop_new (context, FALSE);
        cancellable = g_cancellable_new();
        thread = std::thread ([this]
        {
            nameCurrentThread ("CorvaleTheme");
            run();
        });
    }

    // The host unloads the plug-in whenever it likes, with the thread anywhere. The cancel
    // ends every D-Bus wait; the quit is queued in the loop's own context, so it is seen
    // even when the thread has not begun to run the loop yet (a g_main_loop_quit before
    // that would be lost).
    ~Loop()
    {
        g_cancellable_cancel (cancellable);
        GSource* quit = g_idle_source_new();
        g_source_set_priority (quit, G_PRIORITY_HIGH);
        g_source_set_callback (quit, &Loop::quitLoop, loop, nullptr);
        g_source_attach (quit, context);
        g_source_unref (quit);
        thread.join();
        g_object_unref (cancellable);
        g_main_loop_unref (loop);
        g_main_context_unref (context);
    }

    std::atomic<ColourScheme> scheme { ColourScheme::unknown };

private:
    void run()
    {
        g_main_context_push_thread_default (context);
        if (sessionBusExists())
            connect();
        else if (! glibWouldStartABus())
            followGnome();

        g_main_loop_run (loop);

        if (settings != nullptr)
        {
            g_signal_handlers_disconnect_by_data (settings, this);
            g_clear_object (&settings);
        }
        if (subscription != 0)
            g_dbus_connection_signal_unsubscribe (bus, std::exchange (subscription, 0u));
        g_clear_object (&bus);
        awaitCancelledWork();
        g_main_context_pop_thread_default (context);
    }

    // Cancelled calls finish by a callback queued in this context, and only then let go of
    // it and of what they hold. A connection still being set up answers from GLib's own
    // thread, cancelled at once unless the bus stalls the setup's Hello: that one is given
    // a moment, then left to finish on its own.
    void awaitCancelledWork()
    {
        bool waited = false;
        GSource* limit = g_timeout_source_new (setupWaitMs);
        g_source_set_callback (limit, &Loop::markDone, &waited, nullptr);
        g_source_attach (limit, context);
        while (connecting && ! waited)
            g_main_context_iteration (context, TRUE);
        g_source_destroy (limit);
        g_source_unref (limit);
        while (g_main_context_iteration (context, FALSE))
        {
        }
    }

    static gboolean markDone (gpointer flag)
    {
        *static_cast<bool*> (flag) = true;
        return G_SOURCE_REMOVE;
    }

    static gboolean quitLoop (gpointer mainLoop)
    {
        g_main_loop_quit (static_cast<GMainLoop*> (mainLoop));
        return G_SOURCE_REMOVE;
    }

    bool stopping() const { return g_cancellable_is_cancelled (cancellable); }

    // A connection of the watcher's own rather than the process's shared one: cancelling
    // must not touch a connection the host may use, and the shared one ends the process
    // when the bus goes away. It is set up asynchronously because the bus's Hello during
    // setup waits on a time-out of its own that no cancel reaches; this thread stays free.
    void connect()
    {
        gchar* address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SESSION, cancellable, nullptr);
        if (address == nullptr)
        {
            followGnome();
            return;
        }
        const auto flags = static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connecting = true;
        g_dbus_connection_new_for_address (address, flags, nullptr, cancellable, &Loop::onConnected, this);
        g_free (address);
    }

    static void onConnected (GObject*, GAsyncResult* result, gpointer self)
    {
        auto& watcher = *static_cast<Loop*> (self);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish (result, &error);
        watcher.connecting = false;
        if (connection == nullptr)
            return watcher.portalFailed (error);
        if (watcher.stopping())
            return g_object_unref (connection);
        watcher.bus = connection;
        // Subscribed before the read, so that a change just after it is not missed.
        watcher.subscription = g_dbus_connection_signal_subscribe (connection, portalName, settingsInterface, "SettingChanged",
                                                                   portalPath, appearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                   &Loop::onPortalSignal, self, nullptr);
        g_dbus_connection_call (connection, portalName, portalPath, settingsInterface, "Read",
                                g_variant_new ("(ss)", appearanceNamespace, schemeKey), G_VARIANT_TYPE ("(v)"),
                                G_DBUS_CALL_FLAGS_NONE, portalTimeoutMs, watcher.cancellable, &Loop::onPortalRead, self);
    }

    static void onPortalRead (GObject* connection, GAsyncResult* result, gpointer self)
    {
        auto& watcher = *static_cast<Loop*> (self);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (connection), result, &error);
        if (reply == nullptr)
            return watcher.portalFailed (error);
        GVariant* value = g_variant_get_child_value (reply, 0);
        watcher.scheme = schemeFromVariant (value);
        g_variant_unref (value);
        g_variant_unref (reply);
    }

    // No bus or no portal to read: GNOME's own setting, unless the watcher is ending.
    void portalFailed (GError* error)
    {
        g_clear_error (&error);
        if (stopping())
            return;
        if (subscription != 0)
            g_dbus_connection_signal_unsubscribe (bus, std::exchange (subscription, 0u));
        followGnome();
    }

    static void onPortalSignal (GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer self)
    {
        if (! g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(ssv)")))
            return;
        const gchar* nameSpace = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get (parameters, "(&s&sv)", &nameSpace, &key, &value);
        if (g_strcmp0 (nameSpace, appearanceNamespace) == 0 && g_strcmp0 (key, schemeKey) == 0)
            static_cast<Loop*> (self)->scheme = schemeFromVariant (value);
        g_variant_unref (value);
    }

    void followGnome() { settings = openGnomeSettings(); }

    // g_settings_new aborts on a schema that is not installed, so look it up first.
    GSettings* openGnomeSettings()
    {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (source == nullptr)
            return nullptr;
        GSettingsSchema* schema = g_settings_schema_source_lookup (source, gnomeSchema, TRUE);
        if (schema == nullptr)
            return nullptr;
        const bool hasKey = g_settings_schema_has_key (schema, schemeKey);
        g_settings_schema_unref (schema);
        if (! hasKey)
            return nullptr;

        GSettings* settings = g_settings_new (gnomeSchema);
        readGnome (settings);
        g_signal_connect (settings, "changed::color-scheme", G_CALLBACK (&Loop::onGnomeChanged), this);
        return settings;
    }

    void readGnome (GSettings* settings)
    {
        gchar* value = g_settings_get_string (settings, schemeKey);
        scheme = colourSchemeFromGnomeValue (value != nullptr ? value : "");
        g_free (value);
    }

    static void onGnomeChanged (GSettings* settings, const gchar*, gpointer self)
    {
        static_cast<Loop*> (self)->readGnome (settings);
    }

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GCancellable* cancellable = nullptr;
    // Used on the thread only.
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    GSettings* settings = nullptr;
    bool connecting = false;
    std::thread thread;
};

DesktopAppearanceWatcher::DesktopAppearanceWatcher() : loop (std::make_unique<Loop>()) {}

DesktopAppearanceWatcher::~DesktopAppearanceWatcher() = default;

ColourScheme DesktopAppearanceWatcher::scheme() const
{
    return loop->scheme.load();
}

namespace
{
std::mutex overrideMutex;
std::optional<ColourScheme> overridden;
std::atomic<bool> hasOverride { false };
} // namespace

ColourScheme colourSchemeFromPortalValue (std::uint32_t value)
{
    switch (value)
    {
        case 1: return ColourScheme::dark;
        case 2: return ColourScheme::light;
        default: return ColourScheme::unknown;
    }
}

ColourScheme colourSchemeFromGnomeValue (const std::string& value)
{
    if (value == "prefer-dark")
        return ColourScheme::dark;
    if (value == "prefer-light")
        return ColourScheme::light;
    return ColourScheme::unknown;
}

ColourScheme desktopColourScheme()
{
    if (hasOverride.load())
    {
        const std::lock_guard<std::mutex> lock (overrideMutex);
        if (overridden)
            return *overridden;
    }
    static DesktopAppearanceWatcher watcher;
    return watcher.scheme();
}

void overrideDesktopColourScheme (std::optional<ColourScheme> scheme)
{
    const std::lock_guard<std::mutex> lock (overrideMutex);
    overridden = scheme;
    hasOverride = scheme.has_value();
}
} // namespace corvale::platform
