#include "platform/DesktopAppearance.h"
#include "platform/ThreadName.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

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

} // namespace

class DesktopAppearanceWatcher::Loop
{
public:
    Loop()
    {
        context = g_main_context_new();
        loop = g_main_loop_new (context, FALSE);
        thread = std::thread ([this]
        {
            nameCurrentThread ("CorvaleTheme");
            run();
        });
    }

    ~Loop()
    {
        g_main_loop_quit (loop);
        if (thread.joinable())
            thread.join();
        g_main_loop_unref (loop);
        g_main_context_unref (context);
    }

    std::atomic<ColourScheme> scheme { ColourScheme::unknown };

private:
    void run()
    {
        g_main_context_push_thread_default (context);
        GDBusConnection* bus = nullptr;
        guint subscription = 0;
        GSettings* settings = nullptr;

        if (sessionBusExists())
            bus = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus != nullptr && readPortal (bus))
            subscription = g_dbus_connection_signal_subscribe (bus, portalName, settingsInterface, "SettingChanged",
                                                               portalPath, appearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               &Loop::onPortalSignal, this, nullptr);
        else
            settings = openGnomeSettings();

        g_main_loop_run (loop);

        if (settings != nullptr)
            g_object_unref (settings);
        if (subscription != 0)
            g_dbus_connection_signal_unsubscribe (bus, subscription);
        if (bus != nullptr)
            g_object_unref (bus);
        g_main_context_pop_thread_default (context);
    }

    bool readPortal (GDBusConnection* bus)
    {
        GVariant* reply = g_dbus_connection_call_sync (bus, portalName, portalPath, settingsInterface, "Read",
                                                       g_variant_new ("(ss)", appearanceNamespace, schemeKey),
                                                       G_VARIANT_TYPE ("(v)"), G_DBUS_CALL_FLAGS_NONE, portalTimeoutMs,
                                                       nullptr, nullptr);
        if (reply == nullptr)
            return false;
        GVariant* value = g_variant_get_child_value (reply, 0);
        scheme = schemeFromVariant (value);
        g_variant_unref (value);
        g_variant_unref (reply);
        return true;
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
