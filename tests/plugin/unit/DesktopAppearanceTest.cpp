// The desktop-appearance watcher against session buses of every kind: the test's own
// dbus-daemon (with or without a portal, the portal answering or never), sockets that
// accept and then say nothing or stop after authentication, and no bus at all. The host
// unloads the plug-in whenever it likes, so the watcher must end at once from any point.
#include "platform/DesktopAppearance.h"

#include <gio/gio.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvale::platform
{
namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvale-bus-XXXXXX").string();
        path = ::mkdtemp (pattern.data()) != nullptr ? pattern : std::string {};
    }
    ~TempFolder() { std::filesystem::remove_all (path); }
    std::string path;
};

// A program of the test's own that dies with the test process, and is ended (and
// reaped) when this goes.
class Child
{
public:
    explicit Child (std::vector<std::string> args)
    {
        int in[2], out[2];
        if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGKILL);
            ::dup2 (in[0], 0);
            ::dup2 (out[1], 1);
            std::vector<char*> argv;
            for (auto& arg : args)
                argv.push_back (arg.data());
            argv.push_back (nullptr);
            ::execv (argv[0], argv.data());
            ::_exit (127);
        }
        ::close (in[0]);
        ::close (out[1]);
        input = in[1];
        output = out[0];
    }

    ~Child()
    {
        stop();
        if (input >= 0)
            ::close (input);
        if (output >= 0)
            ::close (output);
    }

    void stop()
    {
        if (pid <= 0)
            return;
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
        pid = -1;
    }

    // One line of its output, without the newline; empty when none came in time.
    std::string readLine (std::chrono::milliseconds limit = 5s)
    {
        std::string line;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end)
        {
            pollfd ready { output, POLLIN, 0 };
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - Clock::now());
            if (::poll (&ready, 1, static_cast<int> (std::max<long> (left.count(), 0))) <= 0)
                break;
            char c = 0;
            if (::read (output, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return {};
    }

    void writeLine (const std::string& line)
    {
        const auto text = line + "\n";
        ASSERT_EQ (::write (input, text.data(), text.size()), static_cast<ssize_t> (text.size()));
    }

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

// The test's own dbus-daemon. Its configuration lists no services, so nothing on this
// machine is started for a name the watcher asks for.
class PrivateBus
{
public:
    PrivateBus()
    {
        const auto config = folder.path + "/bus.conf";
        std::ofstream (config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>session</type><listen>unix:path="
                               << folder.path << "/bus</listen><auth>EXTERNAL</auth>"
                                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        daemon = std::make_unique<Child> (std::vector<std::string> { "/usr/bin/dbus-daemon", "--config-file=" + config,
                                                                     "--nofork", "--nopidfile", "--print-address=1" });
        address = daemon->readLine();
    }

    // A fake portal on this bus, once it owns the portal's name.
    std::unique_ptr<Child> startPortal (std::vector<std::string> args)
    {
        const ScopedAddress scoped (address);
        args.insert (args.begin(), CORVALE_FAKE_PORTAL);
        auto portal = std::make_unique<Child> (args);
        EXPECT_EQ (portal->readLine(), "ready");
        return portal;
    }

    void stop() { daemon->stop(); }

    // The session bus address for processes started meanwhile (the watcher reads it as
    // its thread starts).
    class ScopedAddress
    {
    public:
        explicit ScopedAddress (const std::string& address)
        {
            if (const char* old = std::getenv ("DBUS_SESSION_BUS_ADDRESS"))
                previous = old;
            if (address.empty())
                ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
            else
                ::setenv ("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        }
        ~ScopedAddress()
        {
            if (previous)
                ::setenv ("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
            else
                ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
        }

    private:
        std::optional<std::string> previous;
    };

    TempFolder folder;
    std::unique_ptr<Child> daemon;
    std::string address;
};

// A socket that takes connections and then stalls them: at once, or after answering the
// authentication so that the client waits for the bus's reply to its Hello.
class StallingBus
{
public:
    enum class Stage { beforeAuthentication, afterAuthentication };

    explicit StallingBus (Stage stageToStall) : stage (stageToStall)
    {
        const auto path = folder.path + "/bus";
        address = "unix:path=" + path;
        listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where {};
        where.sun_family = AF_UNIX;
        std::snprintf (where.sun_path, sizeof (where.sun_path), "%s", path.c_str());
        EXPECT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&where), sizeof (where)), 0);
        EXPECT_EQ (::listen (listener, 256), 0);
        EXPECT_EQ (::pipe2 (wake, O_CLOEXEC), 0);
        server = std::thread ([this] { serve(); });
    }

    ~StallingBus()
    {
        ::write (wake[1], "x", 1);
        server.join();
        for (int fd : { listener, wake[0], wake[1] })
            ::close (fd);
    }

    std::string address;

private:
    struct Client
    {
        int fd;
        std::string pending;
        bool stalled;
    };

    void serve()
    {
        std::vector<Client> clients;
        for (;;)
        {
            std::vector<pollfd> fds { { wake[0], POLLIN, 0 }, { listener, POLLIN, 0 } };
            for (const auto& client : clients)
                fds.push_back ({ client.fd, static_cast<short> (client.stalled ? 0 : POLLIN), 0 });
            if (::poll (fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents != 0)
                break;
            for (size_t i = 0; i + 2 < fds.size(); ++i)
                if (fds[i + 2].revents & POLLIN)
                    answer (clients[i]);
            if (fds[1].revents & POLLIN)
                if (const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0)
                    clients.push_back ({ fd, {}, stage == Stage::beforeAuthentication });
        }
        for (const auto& client : clients)
            ::close (client.fd);
    }

    // The client's side of the exchange, as GDBus speaks it: AUTH, AUTH EXTERNAL,
    // NEGOTIATE_UNIX_FD, BEGIN; after BEGIN nothing more is read or answered.
    static void answer (Client& client)
    {
        char buffer[512];
        const auto got = ::read (client.fd, buffer, sizeof (buffer));
        if (got <= 0)
        {
            client.stalled = true;
            return;
        }
        client.pending.append (buffer, static_cast<size_t> (got));
        for (auto end = client.pending.find ("\r\n"); end != std::string::npos && ! client.stalled;
             end = client.pending.find ("\r\n"))
        {
            auto line = client.pending.substr (0, end);
            client.pending.erase (0, end + 2);
            line.erase (0, line.find_first_not_of ('\0'));
            std::string reply;
            if (line == "AUTH")
                reply = "REJECTED EXTERNAL\r\n";
            else if (line.rfind ("AUTH EXTERNAL", 0) == 0)
                reply = "OK 0123456789abcdef0123456789abcdef\r\n";
            else if (line == "NEGOTIATE_UNIX_FD")
                reply = "AGREE_UNIX_FD\r\n";
            else if (line == "BEGIN")
                client.stalled = true;
            if (! reply.empty())
                ::write (client.fd, reply.data(), reply.size());
        }
    }

    TempFolder folder;
    Stage stage;
    int listener = -1;
    int wake[2] { -1, -1 };
    std::thread server;
};

// Destroys the watcher on a thread of its own; false when that did not end within the
// time (the thread is then left to its wait, and the test fails).
bool destroyedWithin (std::unique_ptr<DesktopAppearanceWatcher> watcher, std::chrono::milliseconds limit)
{
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread ([watcher = std::move (watcher), done]() mutable
    {
        watcher.reset();
        done->set_value();
    }).detach();
    return ended.wait_for (limit) == std::future_status::ready;
}

template <typename Predicate>
bool within (std::chrono::milliseconds limit, Predicate holds)
{
    const auto end = Clock::now() + limit;
    while (! holds())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for (5ms);
    }
    return true;
}

constexpr auto endLimit = 1000ms;

class DesktopAppearanceWatcherTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // GSettings in the process's own memory: the desktop's real settings stay out
        // of the tests, and a test can change them.
        ::setenv ("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv ("XDG_RUNTIME_DIR");
        // Without a bus, GNOME's setting is followed only where GLib would not start a bus
        // through X (see the test of that below).
        ::unsetenv ("DISPLAY");
    }
};

struct BusKind
{
    const char* name;
    std::function<std::shared_ptr<void> (std::string& address)> start;
};

const std::vector<BusKind>& busKinds()
{
    static const std::vector<BusKind> kinds {
        { "no session bus", [] (std::string& address) { address.clear(); return std::shared_ptr<void> {}; } },
        { "nothing listens at the address",
          [] (std::string& address)
          {
              auto folder = std::make_shared<TempFolder>();
              address = "unix:path=" + folder->path + "/bus";
              return folder;
          } },
        { "a socket that never answers",
          [] (std::string& address)
          {
              auto bus = std::make_shared<StallingBus> (StallingBus::Stage::beforeAuthentication);
              address = bus->address;
              return bus;
          } },
        { "a bus that never answers Hello",
          [] (std::string& address)
          {
              auto bus = std::make_shared<StallingBus> (StallingBus::Stage::afterAuthentication);
              address = bus->address;
              return bus;
          } },
        { "a bus without a portal",
          [] (std::string& address)
          {
              auto bus = std::make_shared<PrivateBus>();
              address = bus->address;
              return bus;
          } },
        { "a portal that never answers Read",
          [] (std::string& address)
          {
              struct Both
              {
                  PrivateBus bus;
                  std::unique_ptr<Child> portal;
              };
              auto both = std::make_shared<Both>();
              both->portal = both->bus.startPortal ({ "silent" });
              address = both->bus.address;
              return both;
          } },
    };
    return kinds;
}

TEST_F (DesktopAppearanceWatcherTest, EndsAtOnceWhateverTheSessionBusDoes)
{
    for (const auto& kind : busKinds())
    {
        SCOPED_TRACE (kind.name);
        std::string address;
        const auto bus = kind.start (address);
        const PrivateBus::ScopedAddress scoped (address);

        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE (destroyedWithin (std::make_unique<DesktopAppearanceWatcher>(), endLimit)) << "at once, round " << i;

        // Waiting in the connection, in the portal's read, after its time-out, in the loop.
        for (const auto delay : { 1ms, 20ms, 200ms, 1300ms })
        {
            auto watcher = std::make_unique<DesktopAppearanceWatcher>();
            std::this_thread::sleep_for (delay);
            ASSERT_TRUE (destroyedWithin (std::move (watcher), endLimit)) << "after " << delay.count() << " ms";
        }
    }
}

TEST_F (DesktopAppearanceWatcherTest, FollowsThePortal)
{
    PrivateBus bus;
    const auto portal = bus.startPortal ({ "answer", "1" });
    const PrivateBus::ScopedAddress scoped (bus.address);
    auto watcher = std::make_unique<DesktopAppearanceWatcher>();

    EXPECT_TRUE (within (3s, [&] { return watcher->scheme() == ColourScheme::dark; }));
    for (const auto& [value, expected] : { std::pair { "2", ColourScheme::light }, std::pair { "0", ColourScheme::unknown },
                                           std::pair { "1", ColourScheme::dark } })
    {
        portal->writeLine (value);
        ASSERT_EQ (portal->readLine(), "changed");
        EXPECT_TRUE (within (3s, [&] { return watcher->scheme() == expected; })) << "portal value " << value;
    }
    EXPECT_TRUE (destroyedWithin (std::move (watcher), endLimit));
}

// A session bus that goes away (the desktop session ends, its daemon restarts) must not
// take the host with it; the last reading stays.
TEST_F (DesktopAppearanceWatcherTest, OutlivesItsSessionBus)
{
    PrivateBus bus;
    auto portal = bus.startPortal ({ "answer", "2" });
    const PrivateBus::ScopedAddress scoped (bus.address);
    auto watcher = std::make_unique<DesktopAppearanceWatcher>();
    ASSERT_TRUE (within (3s, [&] { return watcher->scheme() == ColourScheme::light; }));

    portal.reset();
    bus.stop();
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (watcher->scheme(), ColourScheme::light);
    EXPECT_TRUE (destroyedWithin (std::move (watcher), endLimit));
}

// Where no portal answers, GNOME's own setting is read and followed.
TEST_F (DesktopAppearanceWatcherTest, FallsBackToGnomeSettings)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source != nullptr ? g_settings_schema_source_lookup (source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (schema == nullptr || ! g_settings_schema_has_key (schema, "color-scheme"))
        GTEST_SKIP() << "org.gnome.desktop.interface color-scheme is not installed (gsettings-desktop-schemas)";
    g_settings_schema_unref (schema);
    GSettings* gnome = g_settings_new ("org.gnome.desktop.interface");

    for (const char* kind : { "no session bus", "a bus without a portal" })
    {
        SCOPED_TRACE (kind);
        std::string address;
        const auto bus = std::find_if (busKinds().begin(), busKinds().end(), [&] (const auto& k) { return std::string (k.name) == kind; })
                             ->start (address);
        const PrivateBus::ScopedAddress scoped (address);

        g_settings_set_string (gnome, "color-scheme", "prefer-light");
        auto watcher = std::make_unique<DesktopAppearanceWatcher>();
        EXPECT_TRUE (within (3s, [&] { return watcher->scheme() == ColourScheme::light; }));
        g_settings_set_string (gnome, "color-scheme", "prefer-dark");
        EXPECT_TRUE (within (3s, [&] { return watcher->scheme() == ColourScheme::dark; }));
        g_settings_set_string (gnome, "color-scheme", "default");
        EXPECT_TRUE (within (3s, [&] { return watcher->scheme() == ColourScheme::unknown; }));
        EXPECT_TRUE (destroyedWithin (std::move (watcher), endLimit));
    }
    g_object_unref (gnome);
}

// With no session bus and an X display, GLib would start a bus for dconf's watch by forking
// the host (dbus-launch, found on PATH): the watcher leaves GNOME's setting alone instead.
// Its own test program, as dconf is the settings backend only where nothing chose another.
TEST (DesktopAppearanceWithoutBus, StartsNoBusOnAnXDisplay)
{
    TempFolder folder;
    const auto bin = folder.path + "/bin";
    const auto marker = folder.path + "/dbus-launch-ran";
    std::filesystem::create_directory (bin);
    std::ofstream (bin + "/dbus-launch") << "#!/bin/sh\ntouch '" << marker << "'\nexit 1\n";
    std::filesystem::permissions (bin + "/dbus-launch", std::filesystem::perms::owner_all);
    ::setenv ("PATH", (bin + ":" + std::getenv ("PATH")).c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", folder.path.c_str(), 1);
    ::setenv ("DISPLAY", ":none", 1);
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv ("XDG_RUNTIME_DIR");
    ::unsetenv ("GSETTINGS_BACKEND");
    GSettingsBackend* backend = g_settings_backend_get_default();
    const std::string backendType = G_OBJECT_TYPE_NAME (backend);
    g_object_unref (backend);
    if (backendType != "DConfSettingsBackend")
        GTEST_SKIP() << "dconf is not GIO's settings backend here";

    auto watcher = std::make_unique<DesktopAppearanceWatcher>();
    std::this_thread::sleep_for (500ms);
    EXPECT_TRUE (destroyedWithin (std::move (watcher), endLimit));
    EXPECT_FALSE (std::filesystem::exists (marker));
}
} // namespace
} // namespace corvale::platform
