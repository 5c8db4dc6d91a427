// A small VST3 host for the tests: loads the built bundle through JUCE's own VST3
// hosting, as a DAW does, and answers one JSON line per command read from stdin:
//   factory                      the module's factory identity, read through the SDK
//   load NAME                    create an instance; its description
//   layouts NAME                 which bus layouts the instance accepts
//   audio NAME IN OUT            run one block through layout IN -> OUT (disabled|mono|stereo)
//   prepare NAME | release NAME  prepareToPlay (48 kHz, 512) / releaseResources
//   getstate NAME                the component state, hex
//   setstate NAME HEX            restore a component state
//   transport NAME START BLOCKS PLAYING  BLOCKS blocks of silence (48 kHz, 512) under a
//                                host transport at sample START; channel 0 of the output
//   haseditor NAME               whether it has an editor (JUCE asks by opening and closing one)
//   editor NAME [X Y]            open the instance's editor in a window at X, Y (the screen's
//                                top left when not given)
//   closeeditor NAME             close it again
//   ownview NAME [X Y]           as a DAW that keeps an editor's view while the editor is hidden:
//                                a view of the instance from a controller of this host's own,
//                                attached in a window at X, Y; its run loop is the message loop
//   removeview NAME              take that view off screen (removed) and keep it
//   attachview NAME [X Y]        attach the kept view again, in a new window
//   releaseview NAME             release the view and the controller it came from
//   settings NAME KEY=VALUE...   change attributes of the saved settings and restore them
//   play NAME RATE SECONDS [RING] stereo 512-sample blocks of silence in real time on an audio
//                                thread; level and frequency of the output's second half, and
//                                how late each block started (ms). With the live-mic ring file
//                                RING: the blocks where the monitor underran, those fed late
//                                (the engine silent for half its target latency, or a packet
//                                concealed), and level and frequency where it played steadily
//   live NAMES RATE SECONDS RING [BLOCK]  NAMES (comma-separated) played together in real time
//                                on one audio thread, BLOCK-sample blocks (512) on the monotonic
//                                clock, as a DAW's tracks; per instance the clicks that became
//                                audible (monotonic ns, level), the monitor underruns it counted
//                                in the live-mic ring file RING and the blocks its output shows
//                                it left unfilled (monotonic ns of each block)
//   unload NAME | quit           unload closes the editor at once and deletes the instance in
//                                the event loop's next pass, then answers
//   exit CODE                    std::exit at once, from the message thread (no JUCE shutdown)
//   unloadmodule                 with no instance left: JUCE's shutdown-time deletions in the
//                                next pass, which unload the plug-in's module while the host
//                                keeps running; answers after them
//   stall MS                     answers, then holds the message thread for MS ms inside a
//                                callback: what the next command and the plug-in's editor post
//                                meanwhile is handled together in the pass after it
#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include "shared/LiveMicRingLayout.h"
#include "tests/plugin/HeadlessApplication.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

namespace
{
using Json = juce::DynamicObject::Ptr;

juce::String toLine (const juce::var& value)
{
    return juce::JSON::toString (value, true);
}

juce::var failure (const juce::String& error)
{
    Json result = new juce::DynamicObject();
    result->setProperty ("ok", false);
    result->setProperty ("error", error);
    return result.get();
}

juce::String classIdText (const Steinberg::TUID cid)
{
    const auto id = Steinberg::FUID::fromTUID (cid);
    return juce::String::formatted ("%08X%08X%08X%08X", (unsigned) id.getLong1(), (unsigned) id.getLong2(),
                                    (unsigned) id.getLong3(), (unsigned) id.getLong4());
}

juce::var readFactory (const juce::File& module)
{
    void* handle = ::dlopen (module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return failure (::dlerror());

    using Entry = bool (*) (void*);
    using Exit = bool (*)();
    using GetFactory = Steinberg::IPluginFactory* (*)();
    auto entry = reinterpret_cast<Entry> (::dlsym (handle, "ModuleEntry"));
    auto exitModule = reinterpret_cast<Exit> (::dlsym (handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<GetFactory> (::dlsym (handle, "GetPluginFactory"));

    Json result = new juce::DynamicObject();
    result->setProperty ("ok", entry != nullptr && exitModule != nullptr && getFactory != nullptr);
    if (entry == nullptr || exitModule == nullptr || getFactory == nullptr)
    {
        ::dlclose (handle);
        return result.get();
    }

    entry (handle);
    auto* factory = getFactory();
    auto* again = getFactory();
    result->setProperty ("sameFactory", factory == again);

    Steinberg::PFactoryInfo info {};
    factory->getFactoryInfo (&info);
    result->setProperty ("vendor", juce::String (info.vendor));
    result->setProperty ("url", juce::String (info.url));
    result->setProperty ("email", juce::String (info.email));
    result->setProperty ("flags", (int) info.flags);

    Steinberg::IPluginFactory2* factory2 = nullptr;
    factory->queryInterface (Steinberg::IPluginFactory2::iid, reinterpret_cast<void**> (&factory2));

    juce::Array<juce::var> classes;
    for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
    {
        Steinberg::PClassInfo basic {};
        factory->getClassInfo (i, &basic);
        Json entryInfo = new juce::DynamicObject();
        entryInfo->setProperty ("cid", classIdText (basic.cid));
        entryInfo->setProperty ("name", juce::String (basic.name));
        entryInfo->setProperty ("category", juce::String (basic.category));
        entryInfo->setProperty ("cardinality", (int) basic.cardinality);
        if (factory2 != nullptr)
        {
            Steinberg::PClassInfo2 full {};
            factory2->getClassInfo2 (i, &full);
            entryInfo->setProperty ("subCategories", juce::String (full.subCategories));
            entryInfo->setProperty ("vendor", juce::String (full.vendor));
            entryInfo->setProperty ("version", juce::String (full.version));
            entryInfo->setProperty ("sdkVersion", juce::String (full.sdkVersion));
            entryInfo->setProperty ("classFlags", (int) full.classFlags);
        }
        classes.add (entryInfo.get());
    }
    result->setProperty ("classes", classes);

    if (factory2 != nullptr)
        factory2->release();
    again->release();
    factory->release();
    exitModule();
    ::dlclose (handle);
    return result.get();
}

juce::AudioChannelSet channelSet (const juce::String& name)
{
    if (name == "mono")
        return juce::AudioChannelSet::mono();
    if (name == "stereo")
        return juce::AudioChannelSet::stereo();
    if (name == "5.1")
        return juce::AudioChannelSet::create5point1();
    return juce::AudioChannelSet::disabled();
}

juce::AudioProcessor::BusesLayout makeLayout (const juce::String& in, const juce::String& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (channelSet (in));
    layout.outputBuses.add (channelSet (out));
    return layout;
}

// The live-mic ring file, read-only, as the tests' damage leaves it: a link, a FIFO or a
// device at its path is not opened (JUCE's mapping would follow the link and wait on a FIFO).
class RingView
{
public:
    explicit RingView (const juce::String& path)
    {
        const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat info {};
        if (fd >= 0 && ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode)
            && info.st_size >= (off_t) corvale::liveMicRing::fileSize)
        {
            void* mapped = ::mmap (nullptr, corvale::liveMicRing::fileSize, PROT_READ, MAP_SHARED, fd, 0);
            base = mapped == MAP_FAILED ? nullptr : mapped;
        }
        if (fd >= 0)
            ::close (fd);
    }

    ~RingView()
    {
        if (base != nullptr)
            ::munmap (base, corvale::liveMicRing::fileSize);
    }

    RingView (const RingView&) = delete;
    RingView& operator= (const RingView&) = delete;

    const corvale::liveMicRing::Header* header() const { return base != nullptr ? corvale::liveMicRing::headerAt (base) : nullptr; }

private:
    void* base = nullptr;
};

// Work for the message thread that runs after every other callback of a pass of JUCE's event
// loop. A pass polls once and then calls, in descriptor order, a copy of the callback of each
// descriptor that was ready; this queue's descriptor is moved above any other, so its callback
// comes last in any pass, and work posted from a callback runs in a later pass.
class LastInPass
{
public:
    LastInPass()
    {
        const int fd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
        rlimit files {};
        if (::getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur <= (rlim_t) lowestDescriptor
            && files.rlim_max > (rlim_t) lowestDescriptor)
        {
            files.rlim_cur = std::min<rlim_t> (files.rlim_max, (rlim_t) lowestDescriptor + 64);
            ::setrlimit (RLIMIT_NOFILE, &files);
        }
        descriptor = fd < 0 ? -1 : ::fcntl (fd, F_DUPFD_CLOEXEC, lowestDescriptor);
        if (fd >= 0)
            ::close (fd);
        if (descriptor < 0)
        {
            std::cerr << "no event descriptor at " << lowestDescriptor << " or above: " << std::strerror (errno) << std::endl;
            std::abort();
        }
        juce::LinuxEventLoop::registerFdCallback (descriptor, [this] (int) { runDue(); });
    }

    ~LastInPass()
    {
        juce::LinuxEventLoop::unregisterFdCallback (descriptor);
        ::close (descriptor);
    }

    // Message thread only.
    void post (std::function<void()> work)
    {
        queued.push_back (std::move (work));
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (descriptor, &one, sizeof (one));
    }

private:
    void runDue()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read (descriptor, &count, sizeof (count));
        auto due = std::move (queued);
        queued.clear();
        for (auto& work : due)
            work();
    }

    static constexpr int lowestDescriptor = 1000;
    int descriptor = -1;
    std::vector<std::function<void()>> queued;
};

// An undecorated window holding one editor, so a screen capture shows the editor alone.
class EditorWindow : public juce::Component
{
public:
    EditorWindow (juce::AudioProcessorEditor* newEditor, juce::Point<int> place) : editor (newEditor)
    {
        addAndMakeVisible (*editor);
        setBounds (place.x, place.y, editor->getWidth(), editor->getHeight());
        addToDesktop (0);
        setVisible (true);
    }

    ~EditorWindow() override
    {
        editor.reset();
        removeFromDesktop();
    }

private:
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// A DAW's editor window that keeps the plug-in's view while the editor is hidden, to attach it
// again later: the view is removed, not released. JUCE's own hosting releases the view with its
// window and keeps the view to itself, so this view comes from a controller of this host's own,
// connected to the instance's component as the host's first one is. The run loop it hands the
// view is the message loop's.
class KeptView final : public Steinberg::IPlugFrame, public Steinberg::Linux::IRunLoop
{
public:
    // Null, and `error` says why, when the instance gives no view.
    static std::unique_ptr<KeptView> open (juce::AudioPluginInstance& plugin, const juce::File& module, juce::String& error)
    {
        struct ComponentOf : juce::ExtensionsVisitor
        {
            Steinberg::Vst::IComponent* component = nullptr;
            void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        } visitor;
        plugin.getExtensions (visitor);
        auto kept = std::unique_ptr<KeptView> (new KeptView());
        if (visitor.component == nullptr || ! kept->connect (*visitor.component, module))
        {
            error = "no controller of the host's own";
            return nullptr;
        }
        kept->view = kept->controller->createView (Steinberg::Vst::ViewType::kEditor);
        if (kept->view == nullptr)
        {
            error = "the controller gave no view";
            return nullptr;
        }
        kept->view->setFrame (kept.get());
        return kept;
    }

    ~KeptView()
    {
        if (view != nullptr)
        {
            remove();
            view->setFrame (nullptr);
            view->release();
        }
        if (controllerConnection != nullptr)
        {
            controllerConnection->disconnect (componentConnection);
            controllerConnection->release();
        }
        if (componentConnection != nullptr)
            componentConnection->release();
        if (controller != nullptr)
        {
            controller->terminate();
            controller->release();
        }
        if (factory != nullptr)
            factory->release();
        if (module != nullptr)
            ::dlclose (module);
        jassert (handlers->empty());
    }

    bool attach (juce::Point<int> place)
    {
        remove();
        Steinberg::ViewRect size {};
        view->getSize (&size);
        window = std::make_unique<juce::Component>();
        window->setBounds (place.x, place.y, size.getWidth(), size.getHeight());
        window->addToDesktop (0);
        window->setVisible (true);
        if (view->attached (window->getWindowHandle(), Steinberg::kPlatformTypeX11EmbedWindowID) != Steinberg::kResultTrue)
        {
            window.reset();
            return false;
        }
        return true;
    }

    void remove()
    {
        if (window == nullptr)
            return;
        view->removed();
        window.reset();
    }

    int width() const { return window != nullptr ? window->getWidth() : 0; }
    int height() const { return window != nullptr ? window->getHeight() : 0; }

    Steinberg::tresult PLUGIN_API resizeView (Steinberg::IPlugView* resized, Steinberg::ViewRect* size) override
    {
        if (window != nullptr && size != nullptr)
            window->setSize (size->getWidth(), size->getHeight());
        return resized->onSize (size);
    }

    Steinberg::tresult PLUGIN_API registerEventHandler (Steinberg::Linux::IEventHandler* handler, Steinberg::Linux::FileDescriptor fd) override
    {
        if (handler == nullptr || handlers->count (fd) != 0)
            return Steinberg::kInvalidArgument;
        (*handlers)[fd] = handler;
        // A pass of the event loop calls copies of its ready descriptors' callbacks: a handler
        // unregistered earlier in the same pass, or with the view gone, is not called, as a
        // host's run loop must not.
        juce::LinuxEventLoop::registerFdCallback (fd, [current = handlers] (int ready)
        {
            if (const auto found = current->find (ready); found != current->end())
                found->second->onFDIsSet (ready);
        });
        return Steinberg::kResultTrue;
    }

    Steinberg::tresult PLUGIN_API unregisterEventHandler (Steinberg::Linux::IEventHandler* handler) override
    {
        for (auto entry = handlers->begin(); entry != handlers->end();)
        {
            if (entry->second != handler)
            {
                ++entry;
                continue;
            }
            juce::LinuxEventLoop::unregisterFdCallback (entry->first);
            entry = handlers->erase (entry);
        }
        return Steinberg::kResultTrue;
    }

    Steinberg::tresult PLUGIN_API registerTimer (Steinberg::Linux::ITimerHandler*, Steinberg::Linux::TimerInterval) override
    {
        return Steinberg::kNotImplemented;
    }

    Steinberg::tresult PLUGIN_API unregisterTimer (Steinberg::Linux::ITimerHandler*) override { return Steinberg::kNotImplemented; }

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        QUERY_INTERFACE (iid, obj, Steinberg::FUnknown::iid, Steinberg::IPlugFrame)
        QUERY_INTERFACE (iid, obj, Steinberg::IPlugFrame::iid, Steinberg::IPlugFrame)
        QUERY_INTERFACE (iid, obj, Steinberg::Linux::IRunLoop::iid, Steinberg::Linux::IRunLoop)
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }

    // The host owns it.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1000; }
    Steinberg::uint32 PLUGIN_API release() override { return 1000; }

private:
    KeptView() = default;

    // The module is the one JUCE loaded; its factory makes the controller.
    bool connect (Steinberg::Vst::IComponent& component, const juce::File& file)
    {
        module = ::dlopen (file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
        using GetFactory = Steinberg::IPluginFactory* (*)();
        auto getFactory = module != nullptr ? reinterpret_cast<GetFactory> (::dlsym (module, "GetPluginFactory")) : nullptr;
        factory = getFactory != nullptr ? getFactory() : nullptr;
        Steinberg::TUID controllerId {};
        if (factory == nullptr || component.getControllerClassId (controllerId) != Steinberg::kResultTrue
            || factory->createInstance (controllerId, Steinberg::Vst::IEditController::iid, reinterpret_cast<void**> (&controller)) != Steinberg::kResultOk
            || controller == nullptr || controller->initialize (nullptr) != Steinberg::kResultTrue)
            return false;
        component.queryInterface (Steinberg::Vst::IConnectionPoint::iid, reinterpret_cast<void**> (&componentConnection));
        controller->queryInterface (Steinberg::Vst::IConnectionPoint::iid, reinterpret_cast<void**> (&controllerConnection));
        return componentConnection != nullptr && controllerConnection != nullptr
            && controllerConnection->connect (componentConnection) == Steinberg::kResultTrue;
    }

    void* module = nullptr;
    Steinberg::IPluginFactory* factory = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentConnection = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerConnection = nullptr;
    Steinberg::IPlugView* view = nullptr;
    std::unique_ptr<juce::Component> window;
    std::shared_ptr<std::map<int, Steinberg::Linux::IEventHandler*>> handlers = std::make_shared<std::map<int, Steinberg::Linux::IEventHandler*>>();
};

class Host
{
public:
    using Answer = std::function<void (const juce::var&)>;

    Host (juce::File bundleFolder, LastInPass& later) : bundle (std::move (bundleFolder)), nextPass (later)
    {
        formats.addFormat (new juce::VST3PluginFormat());
    }

    // Most commands answer at once; those that free what a callback of the current pass may
    // still use answer from a later pass.
    void respond (const juce::String& line, Answer answer)
    {
        const auto words = juce::StringArray::fromTokens (line, " ", "");
        if (words[0] == "unload")
            return unload (words[1], std::move (answer));
        if (words[0] == "unloadmodule")
            return unloadModule (std::move (answer));
        if (words[0] == "stall")
        {
            const auto ms = std::max (0, words[1].getIntValue());
            Json result = new juce::DynamicObject();
            result->setProperty ("ok", true);
            answer (result.get());
            nextPass.post ([ms] { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); });
            return;
        }
        answer (handle (line));
    }

private:
    juce::var handle (const juce::String& line)
    {
        const auto words = juce::StringArray::fromTokens (line, " ", "");
        const auto command = words[0];
        const auto name = words[1];

        if (command == "factory")
            return readFactory (bundle.getChildFile ("Contents/x86_64-linux/Corvale.so"));
        if (command == "load")
            return load (name);
        if (command == "exit")
        {
            std::cout.flush();
            std::exit (words[1].getIntValue());
        }
        if (command == "live")
            return live (name, words[2].getDoubleValue(), words[3].getDoubleValue(), words[4],
                         words.size() > 5 ? words[5].getIntValue() : 512);

        auto found = instances.find (name);
        if (found == instances.end())
            return failure ("no instance " + name);
        auto& plugin = *found->second;

        Json result = new juce::DynamicObject();
        result->setProperty ("ok", true);

        if (command == "layouts")
        {
            for (const auto& [key, in, out] : { std::tuple { "stereo-stereo", "stereo", "stereo" },
                                                { "mono-mono", "mono", "mono" },
                                                { "mono-stereo", "mono", "stereo" },
                                                { "stereo-mono", "stereo", "mono" },
                                                { "disabled-stereo", "disabled", "stereo" },
                                                { "stereo-5.1", "stereo", "5.1" },
                                                { "5.1-stereo", "5.1", "stereo" } })
                result->setProperty (key, plugin.checkBusesLayoutSupported (makeLayout (in, out)));
        }
        else if (command == "audio")
            return runAudio (plugin, words[2], words[3]);
        else if (command == "transport")
            return runTransport (plugin, words[2].getLargeIntValue(), words[3].getIntValue(), words[4] == "1");
        else if (command == "prepare")
            plugin.prepareToPlay (48000.0, 512);
        else if (command == "release")
            plugin.releaseResources();
        else if (command == "getstate")
        {
            juce::MemoryBlock state;
            plugin.getStateInformation (state);
            const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
            juce::MemoryBlock component;
            if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr
                || ! component.fromBase64Encoding (xml->getChildByName ("IComponent")->getAllSubText()))
                return failure ("no component state");
            result->setProperty ("state", juce::String::toHexString (component.getData(), (int) component.getSize(), 0));
        }
        else if (command == "setstate")
        {
            juce::MemoryBlock component;
            component.loadFromHexString (words[2]);
            juce::XmlElement state ("VST3PluginState");
            state.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
            juce::MemoryBlock wrapped;
            juce::AudioProcessor::copyXmlToBinary (state, wrapped);
            plugin.setStateInformation (wrapped.getData(), (int) wrapped.getSize());
        }
        else if (command == "haseditor")
            result->setProperty ("hasEditor", plugin.hasEditor());
        else if (command == "editor")
        {
            if (! plugin.hasEditor())
                return failure ("no editor");
            auto* editor = plugin.createEditorIfNeeded();
            if (editor == nullptr)
                return failure ("createEditorIfNeeded gave nothing");
            auto window = std::make_unique<EditorWindow> (editor, juce::Point<int> (words[2].getIntValue(), words[3].getIntValue()));
            result->setProperty ("width", editor->getWidth());
            result->setProperty ("height", editor->getHeight());
            windows[name] = std::move (window);
        }
        else if (command == "closeeditor")
            windows.erase (name);
        else if (command == "ownview" || command == "attachview")
            return attachView (plugin, name, command == "ownview",
                               juce::Point<int> (words[2].getIntValue(), words[3].getIntValue()));
        else if (command == "removeview" && keptViews.count (name) != 0)
            keptViews[name]->remove();
        else if (command == "releaseview")
            keptViews.erase (name);
        else if (command == "settings")
            return changeSettings (plugin, words);
        else if (command == "play")
            return play (plugin, words[2].getDoubleValue(), words[3].getDoubleValue(), words[4]);
        else
            return failure ("unknown command " + command);

        return result.get();
    }

    juce::var attachView (juce::AudioPluginInstance& plugin, const juce::String& name, bool fresh, juce::Point<int> place)
    {
        if (fresh)
        {
            juce::String error;
            keptViews.erase (name);
            auto kept = KeptView::open (plugin, bundle.getChildFile ("Contents/x86_64-linux/Corvale.so"), error);
            if (kept == nullptr)
                return failure (error);
            keptViews[name] = std::move (kept);
        }
        auto found = keptViews.find (name);
        if (found == keptViews.end() || ! found->second->attach (place))
            return failure ("no view attached");
        Json result = new juce::DynamicObject();
        result->setProperty ("ok", true);
        result->setProperty ("width", found->second->width());
        result->setProperty ("height", found->second->height());
        return result.get();
    }

    // JUCE's event loop calls copies of the callbacks of a pass's ready descriptors one after
    // the other. With the editor open, the plug-in's descriptors are registered through the
    // instance's VST3 run loop, whose callbacks read that run loop: deleting the instance in
    // one of them would free it while this pass may still call another. Closing the editor
    // unregisters them from later passes, so the instance goes in the next one.
    void unload (const juce::String& name, Answer answer)
    {
        auto found = instances.find (name);
        if (found == instances.end())
            return answer (failure ("no instance " + name));
        windows.erase (name);
        keptViews.erase (name);
        auto instance = std::shared_ptr<juce::AudioPluginInstance> (std::move (found->second));
        instances.erase (found);
        nextPass.post ([instance, answer = std::move (answer)]() mutable
        {
            instance.reset();
            Json result = new juce::DynamicObject();
            result->setProperty ("ok", true);
            answer (result.get());
        });
    }

    juce::var load (const juce::String& name)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        for (auto* format : formats.getFormats())
            format->findAllTypesForFile (found, bundle.getFullPathName());
        if (found.isEmpty())
            return failure ("no plug-in in " + bundle.getFullPathName());

        juce::String error;
        auto instance = formats.createPluginInstance (*found[0], 48000.0, 512, error);
        if (instance == nullptr)
            return failure (error);

        const auto& description = *found[0];
        Json result = new juce::DynamicObject();
        result->setProperty ("ok", true);
        result->setProperty ("name", description.name);
        result->setProperty ("manufacturer", description.manufacturerName);
        result->setProperty ("category", description.category);
        result->setProperty ("version", description.version);
        result->setProperty ("isInstrument", description.isInstrument);
        result->setProperty ("inputs", instance->getTotalNumInputChannels());
        result->setProperty ("outputs", instance->getTotalNumOutputChannels());
        result->setProperty ("programs", instance->getNumPrograms());
        result->setProperty ("tail", instance->getTailLengthSeconds());
        result->setProperty ("acceptsMidi", instance->acceptsMidi());
        result->setProperty ("producesMidi", instance->producesMidi());
        instances[name] = std::move (instance);
        return result.get();
    }

    static juce::var runAudio (juce::AudioPluginInstance& plugin, const juce::String& in, const juce::String& out)
    {
        Json result = new juce::DynamicObject();
        const bool accepted = plugin.setBusesLayout (makeLayout (in, out));
        result->setProperty ("ok", accepted);
        if (! accepted)
            return result.get();

        constexpr int frames = 512;
        plugin.prepareToPlay (48000.0, frames);
        const int ins = plugin.getTotalNumInputChannels();
        const int outs = plugin.getTotalNumOutputChannels();
        juce::AudioBuffer<float> buffer (std::max (ins, outs), frames);
        buffer.clear();
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (channel, i, 0.5f * std::sin (0.05f * (float) (i + 100 * channel)));

        const auto input = buffer;
        juce::MidiBuffer midi;
        plugin.processBlock (buffer, midi);

        // Channels the host fed must come back unchanged; the rest silent.
        float passError = 0.0f, silence = 0.0f;
        for (int channel = 0; channel < outs; ++channel)
            for (int i = 0; i < frames; ++i)
            {
                if (channel < ins)
                    passError = std::max (passError, std::abs (buffer.getSample (channel, i) - input.getSample (channel, i)));
                else
                    silence = std::max (silence, std::abs (buffer.getSample (channel, i)));
            }
        result->setProperty ("inputs", ins);
        result->setProperty ("outputs", outs);
        result->setProperty ("passError", passError);
        result->setProperty ("extraLevel", silence);
        plugin.releaseResources();
        return result.get();
    }

    // A host transport the plug-in reads through its play head, as a DAW's timeline.
    struct Transport : juce::AudioPlayHead
    {
        juce::int64 timeInSamples = 0;
        bool playing = false;

        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setTimeInSamples (timeInSamples);
            info.setTimeInSeconds (static_cast<double> (timeInSamples) / 48000.0);
            info.setIsPlaying (playing);
            info.setBpm (120.0);
            return info;
        }
    };

    juce::var runTransport (juce::AudioPluginInstance& plugin, juce::int64 start, int blocks, bool playing)
    {
        constexpr int frames = 512;
        plugin.setPlayHead (&transport);
        juce::AudioBuffer<float> buffer (std::max (2, plugin.getTotalNumOutputChannels()), frames);
        juce::MidiBuffer midi;
        juce::Array<juce::var> samples;
        transport.playing = playing;
        for (int b = 0; b < blocks; ++b)
        {
            transport.timeInSamples = start + (playing ? static_cast<juce::int64> (b) * frames : 0);
            buffer.clear();
            plugin.processBlock (buffer, midi);
            for (int i = 0; i < frames; ++i)
                samples.add (buffer.getSample (0, i));
        }
        Json result = new juce::DynamicObject();
        result->setProperty ("ok", true);
        result->setProperty ("samples", samples);
        return result.get();
    }

    Transport transport;
    static juce::var changeSettings (juce::AudioPluginInstance& plugin, const juce::StringArray& words)
    {
        juce::MemoryBlock state;
        plugin.getStateInformation (state);
        const auto wrapper = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        auto* component = wrapper != nullptr ? wrapper->getChildByName ("IComponent") : nullptr;
        juce::MemoryBlock inner;
        if (component == nullptr || ! inner.fromBase64Encoding (component->getAllSubText()))
            return failure ("no component state");
        auto settings = juce::AudioProcessor::getXmlFromBinary (inner.getData(), (int) inner.getSize());
        if (settings == nullptr)
            return failure ("no settings");
        for (int i = 2; i < words.size(); ++i)
            settings->setAttribute (words[i].upToFirstOccurrenceOf ("=", false, false), words[i].fromFirstOccurrenceOf ("=", false, false));

        juce::MemoryBlock changed;
        juce::AudioProcessor::copyXmlToBinary (*settings, changed);
        juce::XmlElement rewrapped ("VST3PluginState");
        rewrapped.createNewChildElement ("IComponent")->addTextElement (changed.toBase64Encoding());
        juce::MemoryBlock wrapped;
        juce::AudioProcessor::copyXmlToBinary (rewrapped, wrapped);
        plugin.setStateInformation (wrapped.getData(), (int) wrapped.getSize());

        Json result = new juce::DynamicObject();
        result->setProperty ("ok", true);
        result->setProperty ("settings", settings->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
        return result.get();
    }

    // The same wait as unload's: the deletions free the host's X connection, whose callback
    // may still be due in this pass.
    void unloadModule (Answer answer)
    {
        if (! instances.empty())
            return answer (failure ("instances still loaded"));
        windows.clear();
        nextPass.post ([answer = std::move (answer)]
        {
            juce::DeletedAtShutdown::deleteAll();
            Json result = new juce::DynamicObject();
            result->setProperty ("ok", true);
            result->setProperty ("mapped", moduleIsMapped());
            answer (result.get());
        });
    }

    static bool moduleIsMapped()
    {
        return juce::File ("/proc/self/maps").loadFileAsString().contains ("/Corvale.so");
    }

    // What the ring file showed around one block of `play`.
    struct BlockNotes
    {
        double lateMs = 0.0;
        bool underran = false, played = false, jumped = false, feedGap = false, concealed = false;
    };

    // The host's audio thread: blocks at the pace of the given rate; a block that starts late
    // is followed by the ones overdue, as fast as they run. With the live-mic ring file named,
    // each block also notes what the monitor did in it and whether its feed was late.
    static juce::var play (juce::AudioPluginInstance& plugin, double rate, double seconds, const juce::String& ringPath)
    {
        namespace ring = corvale::liveMicRing;
        constexpr int frames = 512;
        if (! plugin.setBusesLayout (makeLayout ("stereo", "stereo")) || rate <= 0.0)
            return failure ("cannot play");
        std::unique_ptr<RingView> mapped;
        if (ringPath.isNotEmpty())
        {
            mapped = std::make_unique<RingView> (ringPath);
            if (mapped->header() == nullptr)
                return failure ("no ring file " + ringPath);
        }
        const auto* header = mapped != nullptr ? mapped->header() : nullptr;
        plugin.prepareToPlay (rate, frames);
        const int blocks = (int) (seconds * rate / frames);
        std::vector<float> left, right;
        left.reserve ((size_t) (blocks * frames));
        right.reserve ((size_t) (blocks * frames));
        std::vector<BlockNotes> notes ((size_t) blocks);

        std::thread audio ([&]
        {
            // Named so that measurements can tell the host's audio thread from the plug-in's.
            juce::Thread::setCurrentThreadName ("HostAudio");
            // Real-time, as a DAW's audio thread, where the host may (as root): the machine's
            // other work then delays its blocks less.
            sched_param realtime {};
            realtime.sched_priority = 10;
            ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &realtime);
            juce::AudioBuffer<float> buffer (2, frames);
            juce::MidiBuffer midi;
            const auto start = std::chrono::steady_clock::now();
            for (int b = 0; b < blocks; ++b)
            {
                const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                             std::chrono::duration<double> (b * frames / rate));
                std::this_thread::sleep_until (due);
                const auto began = std::chrono::steady_clock::now();
                auto& note = notes[(size_t) b];
                note.lateMs = std::chrono::duration<double, std::milli> (began - due).count();
                std::uint64_t underruns = 0, drops = 0, concealed = 0, read = 0;
                if (header != nullptr)
                {
                    underruns = ring::load (header->underrunCount);
                    drops = ring::load (header->lateDropCount);
                    concealed = ring::load (header->droppedFrames);
                    read = ring::load (header->framesRead);
                    // Fed late: the engine had written nothing for half the latency it keeps.
                    const auto lastWriteNs = ring::load (header->lastWriteNs);
                    const auto beganNs = (std::uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (began.time_since_epoch()).count();
                    const auto halfTargetNs = (std::uint64_t) ring::load (header->targetLatencyFrames) * 500'000'000ull / ring::sampleRate;
                    note.feedGap = lastWriteNs != 0 && beganNs > lastWriteNs && beganNs - lastWriteNs > halfTargetNs;
                }
                buffer.clear();
                plugin.processBlock (buffer, midi);
                if (header != nullptr)
                {
                    note.underran = ring::load (header->underrunCount) != underruns;
                    note.jumped = ring::load (header->lateDropCount) != drops;
                    // The engine concealed a packet that did not come in time.
                    note.concealed = ring::load (header->droppedFrames) != concealed;
                    note.feedGap = note.feedGap || note.concealed;
                    note.played = ring::load (header->framesRead) != read;
                }
                for (int i = 0; i < frames; ++i)
                {
                    left.push_back (buffer.getSample (0, i));
                    right.push_back (buffer.getSample (1, i));
                }
            }
        });
        audio.join();
        plugin.releaseResources();

        // The second half: past the rebuffering and any gain ramp.
        const size_t from = left.size() / 2;
        double sum = 0.0;
        float peak = 0.0f, sideDifference = 0.0f;
        int firstCrossing = -1, lastCrossing = -1, crossings = 0;
        for (size_t i = from; i < left.size(); ++i)
        {
            sum += (double) left[i] * left[i];
            peak = std::max (peak, std::abs (left[i]));
            sideDifference = std::max (sideDifference, std::abs (left[i] - right[i]));
            if (i > from && left[i - 1] < 0.0f && left[i] >= 0.0f)
            {
                if (firstCrossing < 0)
                    firstCrossing = (int) i;
                else
                    ++crossings;
                lastCrossing = (int) i;
            }
        }
        const auto count = left.size() - from;
        Json result = new juce::DynamicObject();
        result->setProperty ("ok", true);
        result->setProperty ("rms", count > 0 ? std::sqrt (sum / (double) count) : 0.0);
        result->setProperty ("peak", peak);
        result->setProperty ("sideDifference", sideDifference);
        result->setProperty ("frequency", crossings > 0 ? crossings * rate / (lastCrossing - firstCrossing) : 0.0);

        juce::Array<juce::var> lateMs, underrunBlocks, feedGapBlocks;
        for (size_t b = 0; b < notes.size(); ++b)
        {
            lateMs.add (std::round (notes[b].lateMs * 100.0) / 100.0);
            if (notes[b].underran)
                underrunBlocks.add ((int) b);
            if (notes[b].feedGap)
                feedGapBlocks.add ((int) b);
        }
        result->setProperty ("blocks", blocks);
        result->setProperty ("lateMs", lateMs);
        if (header == nullptr)
            return result.get();
        result->setProperty ("underrunBlocks", underrunBlocks);
        result->setProperty ("feedGapBlocks", feedGapBlocks);

        // The tone where the monitor played steadily: not in a block where it did not read, or
        // jumped ahead, or was fed late, nor in the block after one (the resampler's edge), nor
        // where a concealed packet's silence comes out, which is up to the monitor's latency
        // after the engine wrote it; level and crossings only within runs of such blocks.
        const auto latencyFrames = (double) ring::load (header->targetLatencyFrames) + (double) ring::load (header->safetyFrames);
        const auto silenceAhead = (size_t) std::ceil (latencyFrames / ring::sampleRate * rate / frames) + 1;
        std::vector<bool> steady (notes.size(), false);
        for (size_t b = 1, lastConcealed = notes.size(); b < notes.size(); ++b)
        {
            if (notes[b].concealed || notes[b - 1].concealed)
                lastConcealed = b;
            const auto calm = [&] (size_t k) { return notes[k].played && ! notes[k].jumped && ! notes[k].feedGap; };
            const auto silenceDue = lastConcealed < notes.size() && b - lastConcealed <= silenceAhead;
            steady[b] = calm (b) && calm (b - 1) && ! silenceDue;
        }
        double steadySum = 0.0;
        size_t steadySamples = 0;
        int steadyBlocks = 0, periods = 0, runFirst = -1, runLast = -1, runCrossings = 0;
        double span = 0.0;
        const auto endRun = [&]
        {
            if (runCrossings > 0)
            {
                periods += runCrossings;
                span += runLast - runFirst;
            }
            runFirst = runLast = -1;
            runCrossings = 0;
        };
        for (size_t i = from; i < left.size(); ++i)
        {
            const auto block = i / frames;
            if (! steady[block] || i == from)
            {
                endRun();
                continue;
            }
            steadySum += (double) left[i] * left[i];
            ++steadySamples;
            if (left[i - 1] < 0.0f && left[i] >= 0.0f)
            {
                if (runFirst < 0)
                    runFirst = (int) i;
                else
                    ++runCrossings;
                runLast = (int) i;
            }
        }
        endRun();
        for (size_t b = (from + frames - 1) / frames; b < steady.size(); ++b)
            steadyBlocks += steady[b] ? 1 : 0;
        result->setProperty ("steadyBlocks", steadyBlocks);
        result->setProperty ("steadyRms", steadySamples > 0 ? std::sqrt (steadySum / (double) steadySamples) : 0.0);
        result->setProperty ("steadyFrequency", span > 0.0 ? periods * rate / span : 0.0);
        return result.get();
    }

    // A click is a short burst after at least 5 ms of near silence (the resampler rings a
    // little around its edges); its level is read 20 samples in, past the edge.
    struct ClickFinder
    {
        static constexpr float onsetLevel = 0.05f;
        static constexpr int quietBefore = 240, levelAfter = 20;
        int quietRun = 0, untilLevel = -1;
        juce::int64 onsetNs = 0;
        juce::Array<juce::var> clicks;

        void scan (const float* out, int n, juce::int64 blockNs, double rate)
        {
            for (int i = 0; i < n; ++i)
            {
                const float level = std::abs (out[i]);
                if (untilLevel > 0 && --untilLevel == 0)
                    clicks.add (juce::Array<juce::var> { onsetNs, out[i] });
                else if (untilLevel <= 0 && level > onsetLevel && quietRun >= quietBefore)
                {
                    onsetNs = blockNs + (juce::int64) std::llround (i * 1e9 / rate);
                    untilLevel = levelAfter;
                }
                quietRun = level < onsetLevel ? quietRun + 1 : 0;
            }
        }
    };

    // A block the monitor left unfilled, told by its output alone: its fade, a straight ramp
    // from the last sample it played down to exactly 0 at the block's end. While the phone
    // sends a floor under its clicks, played audio never fades like that (a concealed packet's
    // silence starts through the resampler, not as a ramp), so each counts one underrun of
    // this instance, whatever other instances reading the same ring do.
    struct UnfilledBlocks
    {
        float last = 0.0f;
        juce::Array<juce::var> blocks;

        void scan (const float* out, int n, juce::int64 blockNs)
        {
            bool fade = last != 0.0f && out[n - 1] == 0.0f;
            for (int i = 0; fade && i < n; ++i)
                fade = out[i] == (1.0f - (float) (i + 1) / (float) n) * last;
            if (fade)
                blocks.add (blockNs);
            last = out[n - 1];
        }
    };

    juce::var live (const juce::String& namesText, double rate, double seconds, const juce::String& ringPath, int frames)
    {
        std::vector<juce::AudioPluginInstance*> plugins;
        for (const auto& name : juce::StringArray::fromTokens (namesText, ",", ""))
        {
            auto found = instances.find (name);
            if (found == instances.end())
                return failure ("no instance " + name);
            plugins.push_back (found->second.get());
        }
        const RingView ring (ringPath);
        if (ring.header() == nullptr || rate <= 0.0 || frames <= 0)
            return failure ("cannot play live");
        const auto& header = *ring.header();
        for (auto* plugin : plugins)
        {
            if (! plugin->setBusesLayout (makeLayout ("stereo", "stereo")))
                return failure ("cannot play live");
            plugin->prepareToPlay (rate, frames);
        }

        const int blocks = (int) (seconds * rate / frames);
        std::vector<ClickFinder> finders (plugins.size());
        std::vector<UnfilledBlocks> unfilled (plugins.size());
        std::vector<juce::Array<juce::var>> underruns (plugins.size());
        double longestLateMs = 0.0;
        juce::int64 startNs = 0;
        std::thread audio ([&]
        {
            juce::Thread::setCurrentThreadName ("HostAudio");
            juce::AudioBuffer<float> buffer (2, frames);
            juce::MidiBuffer midi;
            const auto start = std::chrono::steady_clock::now();
            startNs = (juce::int64) std::chrono::duration_cast<std::chrono::nanoseconds> (start.time_since_epoch()).count();
            for (int b = 0; b < blocks; ++b)
            {
                const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                             std::chrono::duration<double> (b * frames / rate));
                std::this_thread::sleep_until (due);
                longestLateMs = std::max (longestLateMs, std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - due).count());
                const auto dueNs = (juce::int64) std::chrono::duration_cast<std::chrono::nanoseconds> (due.time_since_epoch()).count();
                for (size_t p = 0; p < plugins.size(); ++p)
                {
                    const auto before = corvale::liveMicRing::load (header.underrunCount);
                    buffer.clear();
                    plugins[p]->processBlock (buffer, midi);
                    if (corvale::liveMicRing::load (header.underrunCount) != before)
                        underruns[p].add (dueNs);
                    finders[p].scan (buffer.getReadPointer (0), frames, dueNs, rate);
                    unfilled[p].scan (buffer.getReadPointer (0), frames, dueNs);
                }
            }
        });
        audio.join();
        for (auto* plugin : plugins)
            plugin->releaseResources();

        juce::Array<juce::var> results;
        for (size_t p = 0; p < plugins.size(); ++p)
        {
            Json entry = new juce::DynamicObject();
            entry->setProperty ("clicks", finders[p].clicks);
            entry->setProperty ("underruns", underruns[p]);
            entry->setProperty ("unfilled", unfilled[p].blocks);
            results.add (entry.get());
        }
        Json result = new juce::DynamicObject();
        result->setProperty ("ok", true);
        result->setProperty ("blocks", blocks);
        result->setProperty ("blockSize", frames);
        result->setProperty ("startNs", startNs);
        result->setProperty ("longestLateMs", longestLateMs);
        result->setProperty ("instances", results);
        return result.get();
    }

    juce::File bundle;
    LastInPass& nextPass;
    juce::AudioPluginFormatManager formats;
    std::map<juce::String, std::unique_ptr<juce::AudioPluginInstance>> instances;
    std::map<juce::String, std::unique_ptr<EditorWindow>> windows; // after instances: closed first
    std::map<juce::String, std::unique_ptr<KeptView>> keptViews;   // released before the instances too
};

class TestHostApplication : public corvale::test::HeadlessApplication
{
public:
    const juce::String getApplicationName() override { return "Corvale Test Host"; }
    const juce::String getApplicationVersion() override { return "1.0"; }

    void initialise (const juce::String& commandLine) override
    {
        nextPass = std::make_unique<LastInPass>();
        host = std::make_unique<Host> (juce::File (commandLine.unquoted().trim()), *nextPass);
        reader = std::thread ([this] { readCommands(); });
    }

    void shutdown() override
    {
        if (reader.joinable())
            reader.join();
        host.reset();
        nextPass.reset();
    }

private:
    // Commands run on the message thread, as a DAW drives its plug-ins.
    void readCommands()
    {
        std::string line;
        while (std::getline (std::cin, line))
        {
            const juce::String command (line);
            if (command.trim() == "quit")
                break;

            juce::WaitableEvent done;
            juce::String reply;
            juce::MessageManager::callAsync ([&]
            {
                host->respond (command.trim(), [&] (const juce::var& answer)
                {
                    reply = toLine (answer);
                    done.signal();
                });
            });
            done.wait();
            std::cout << reply << std::endl;
        }
        juce::MessageManager::callAsync ([] { juce::JUCEApplicationBase::quit(); });
    }

    std::unique_ptr<LastInPass> nextPass;
    std::unique_ptr<Host> host;
    std::thread reader;
};
} // namespace

START_JUCE_APPLICATION (TestHostApplication)
