/*
 * Runs a libsoup WebSocket client on a private GLib main loop, one thread per socket. Public calls
 * only validate, move the atomic phase and post a task; the loop thread runs the tasks and alone
 * touches the session and connection. Results come back as libsoup callbacks, which update the
 * phase and then invoke the user's handlers under a lock that detaching also takes. The socket
 * opens at most once. Destruction detaches first, then posts a final stop task, and the loop
 * thread's own reference keeps the shared state alive until its loop has ended.
 */
#include "rtc_websocket.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace rtc {

namespace {

// Normal path: Idle, Connecting, Open, Closing, Closed. A failed attempt goes from Connecting to
// Closed, and a close begun by the peer goes from Open to Closed. Nothing leads back to Idle,
// which is what limits a socket to one open().
enum class Phase { Idle, Connecting, Open, Closing, Closed };

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

using Task = std::function<void()>;

gboolean RunTask(gpointer task) {
    (*static_cast<Task*>(task))();
    // Makes the source one-shot: GLib removes it after this run and then calls FreeTask, so the
    // task is freed there and not here.
    return G_SOURCE_REMOVE;
}

void FreeTask(gpointer task) {
    std::unique_ptr<Task> owned(static_cast<Task*>(task));
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    return g_ascii_strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

}  // namespace

struct WebSocket::State {
    explicit State(const WebSocketConfiguration& config)
        : context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {
        if (!config.caCertificatesFile.empty()) {
            GError* rawError = nullptr;
            extraAnchors.reset(
                g_tls_file_database_new(config.caCertificatesFile.c_str(), &rawError));
            if (!extraAnchors) {
                ErrorPtr error(rawError);
                // A throwing constructor gets no destructor call, so the raw loop and context must
                // be released by hand here. The exception copies the message before the error is
                // freed.
                g_main_loop_unref(loop);
                g_main_context_unref(context);
                throw std::runtime_error(error ? error->message : "cannot read the CA file");
            }
        }
    }
    ~State() {
        g_main_loop_unref(loop);
        // Tasks queued after the loop ended are freed here, unrun.
        g_main_context_unref(context);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    bool OnLoopThread() const { return std::this_thread::get_id() == loopThreadId; }

    // Always queued, never run in place, so that a call from inside a handler cannot re-enter
    // libsoup or the handler lock.
    void Post(Task task) {
        // Ownership passes to the source on release(); FreeTask gets it back whether the task ran
        // or the source was destroyed unrun. Idle sources share one priority, so tasks run in the
        // order they were posted, which Connect, Close and Stop rely on.
        auto owned = std::make_unique<Task>(std::move(task));
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, RunTask, owned.release(), FreeTask);
        g_source_attach(source, context);
        g_source_unref(source);
    }

    void Run() {
        g_main_context_push_thread_default(context);
        // A session belongs to the context that is the thread's default when it is made.
        session.reset(soup_session_new());
        g_main_loop_run(loop);
        // Dropping the session can leave callbacks queued in the context, so the loop below
        // dispatches whatever is ready while the context is still this thread's default.
        session.reset();
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    template <class Handler, class... Args>
    void Call(Handler State::*member, Args&&... args) {
        // Lock order is mutexCall, then mutexHandlers, the same as in Detach. mutexCall is not
        // recursive, so a handler must never lead to another Call in place; posting the work
        // avoids that.
        std::lock_guard<std::mutex> calling(mutexCall);
        // A copy is run, so a handler may replace itself or detach the socket while running
        // without destroying the function being executed.
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutexHandlers);
            if (bDetached) return;
            handler = this->*member;
        }
        if (handler) handler(std::forward<Args>(args)...);
    }

    template <class Handler>
    void Set(Handler State::*member, Handler handler) {
        std::lock_guard<std::mutex> lock(mutexHandlers);
        std::swap(this->*member, handler);
        // The old handler (and what it holds) goes when this returns, after the lock.
    }

    void Detach() {
        std::unique_lock<std::mutex> calling(mutexCall, std::defer_lock);
        // From inside a handler the lock is already held by this very thread.
        if (!OnLoopThread()) calling.lock();
        // Declared before the lock, so they are destroyed after mutexHandlers is released:
        // destructors of captured objects may then set handlers without deadlocking.
        std::function<void()> open, closed;
        std::function<void(std::string)> error;
        std::function<void(message_variant)> message;
        std::lock_guard<std::mutex> lock(mutexHandlers);
        bDetached = true;
        std::swap(open, openHandler);
        std::swap(closed, closedHandler);
        std::swap(error, errorHandler);
        std::swap(message, messageHandler);
    }

    // Loop thread.
    void Connect(GUri* uri) {
        // Once stopping, no new attempt may start: Run drops the session after the loop, and Stop
        // would no longer be there to wait for the result.
        if (bStopping) return;
        GObjectPtr<SoupMessage> message(soup_message_new_from_uri(SOUP_METHOD_GET, uri));
        if (extraAnchors) {
            const int port = g_uri_get_port(uri);
            // The name that the server certificate must match when checked against the extra
            // anchors. A port that is not positive falls back to 443, the https default.
            identity.reset(g_network_address_new(g_uri_get_host(uri), port > 0 ? port : 443));
            g_signal_connect(message.get(), "accept-certificate", G_CALLBACK(AcceptCertificate),
                             this);
        }
        cancellable.reset(g_cancellable_new());
        // Stays true until Connected runs, whatever the outcome. Close and Stop read it to tell an
        // attempt that needs cancelling from a socket with nothing under way.
        bConnectPending = true;
        soup_session_websocket_connect_async(session.get(), message.get(), nullptr, nullptr,
                                             G_PRIORITY_DEFAULT, cancellable.get(), Connected,
                                             this);
    }

    // Loop thread.
    void Close() {
        if (connection) {
            if (soup_websocket_connection_get_state(connection.get()) ==
                SOUP_WEBSOCKET_STATE_OPEN) {
                soup_websocket_connection_close(connection.get(), SOUP_WEBSOCKET_CLOSE_NORMAL,
                                                nullptr);
            }
        } else if (bConnectPending) {
            // Cancelling does not end the attempt here; Connected still runs with a cancelled
            // error and reports the close.
            g_cancellable_cancel(cancellable.get());
        }
    }

    // Loop thread: the last task. A connection attempt still under way is cancelled and the
    // loop ends once libsoup has handed it back, so that nothing of it is left behind.
    void Stop() {
        bStopping = true;
        if (connection) {
            // The signals carry a raw pointer to this state, so they are cut before the connection
            // is let go. No closed signal can then arrive, which is why the phase is set by hand
            // below.
            g_signal_handlers_disconnect_by_data(connection.get(), this);
            Close();
            connection.reset();
        }
        phase = Phase::Closed;
        if (bConnectPending) {
            g_cancellable_cancel(cancellable.get());
        } else {
            g_main_loop_quit(loop);
        }
    }

    void SendText(const std::string& text) {
        // The phase was checked when the text was queued, but the connection may have begun
        // closing since; such a message is dropped silently.
        if (!connection ||
            soup_websocket_connection_get_state(connection.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
            return;
        }
        std::unique_ptr<GBytes, BytesUnref> bytes(g_bytes_new(text.data(), text.size()));
        soup_websocket_connection_send_message(connection.get(), SOUP_WEBSOCKET_DATA_TEXT,
                                               bytes.get());
    }

    static gboolean AcceptCertificate(SoupMessage*, GTlsCertificate* certificate,
                                      GTlsCertificateFlags, gpointer data) {
        // The signal comes only when the default check has rejected the certificate, so the extra
        // anchors add to the system's store. The chain is verified again in full, host name
        // included, and accepted only with no error and no flag raised.
        State* self = static_cast<State*>(data);
        GError* rawError = nullptr;
        GTlsCertificateFlags flags = g_tls_database_verify_chain(
            self->extraAnchors.get(), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
            self->identity.get(), nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &rawError);
        ErrorPtr error(rawError);
        return !error && flags == 0;
    }

    static void Connected(GObject* source, GAsyncResult* result, gpointer data) {
        State* self = static_cast<State*>(data);
        self->bConnectPending = false;
        GError* rawError = nullptr;
        GObjectPtr<SoupWebsocketConnection> opened(
            soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &rawError));
        ErrorPtr error(rawError);
        // Checked before the outcome, since Stop is waiting for this callback to end the loop. A
        // connection that succeeded after all is released on return.
        if (self->bStopping) {
            g_main_loop_quit(self->loop);
            return;
        }
        if (!opened) {
            self->phase = Phase::Closed;
            // A cancelled attempt comes from close(), so it reports the close alone; other
            // failures report the error first.
            if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                self->Call(&State::errorHandler,
                           std::string(error ? error->message : "WebSocket connection failed"));
            }
            self->Call(&State::closedHandler);
            return;
        }
        self->connection = std::move(opened);
        g_signal_connect(self->connection.get(), "message", G_CALLBACK(Message), self);
        g_signal_connect(self->connection.get(), "error", G_CALLBACK(Error), self);
        g_signal_connect(self->connection.get(), "closed", G_CALLBACK(Closed), self);
        Phase connecting = Phase::Connecting;
        // Succeeds only from Connecting. The phase becomes Open before the open handler runs, so
        // send() already works inside it.
        if (!self->phase.compare_exchange_strong(connecting, Phase::Open)) {
            // close() came while the handshake finished: no open, just the close.
            self->Close();
            return;
        }
        self->Call(&State::openHandler);
    }

    static void Message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        State* self = static_cast<State*>(data);
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        if (type == SOUP_WEBSOCKET_DATA_TEXT) {
            self->Call(&State::messageHandler, message_variant(std::string(bytes, size)));
        } else {
            const auto* first = reinterpret_cast<const std::byte*>(bytes);
            self->Call(&State::messageHandler, message_variant(binary(first, first + size)));
        }
    }

    static void Error(SoupWebsocketConnection*, GError* error, gpointer data) {
        static_cast<State*>(data)->Call(&State::errorHandler, std::string(error->message));
    }

    static void Closed(SoupWebsocketConnection*, gpointer data) {
        State* self = static_cast<State*>(data);
        // Stored before the handler is called, so isClosed() is true inside it.
        self->phase = Phase::Closed;
        self->Call(&State::closedHandler);
    }

    // Must stay declared before loop, whose initializer uses it.
    GMainContext* context;
    GMainLoop* loop;
    GObjectPtr<GTlsDatabase> extraAnchors;
    std::thread thread;
    // Kept apart from thread, because a std::thread no longer reports its id once detached.
    std::thread::id loopThreadId;
    std::atomic<Phase> phase{Phase::Idle};

    // Loop thread only.
    GObjectPtr<SoupSession> session;
    GObjectPtr<SoupWebsocketConnection> connection;
    GObjectPtr<GCancellable> cancellable;
    GObjectPtr<GSocketConnectable> identity;
    bool bConnectPending = false;
    bool bStopping = false;

    // Held while a handler runs, so that detach can wait for it.
    std::mutex mutexCall;
    std::mutex mutexHandlers;
    // Never reset: handlers set after a detach are stored but not called.
    bool bDetached = false;
    std::function<void()> openHandler;
    std::function<void()> closedHandler;
    std::function<void(std::string)> errorHandler;
    std::function<void(message_variant)> messageHandler;
};

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) {}

WebSocket::WebSocket(const WebSocketConfiguration& config)
    : state(std::make_shared<State>(config)) {
    // The thread keeps the state alive, so that a socket destroyed from inside its own
    // handler can leave the thread to end by itself.
    state->thread = std::thread([self = state] { self->Run(); });
    state->loopThreadId = state->thread.get_id();
}

WebSocket::~WebSocket() {
    state->Detach();
    // A raw pointer is enough, as the thread's own reference outlives every task it runs.
    // Capturing the shared pointer would let an unrun task in the context keep the state, and so
    // the context, alive forever.
    state->Post([self = state.get()] { self->Stop(); });
    // A thread cannot join itself, so inside a handler it is left to finish alone: the handler
    // returns, Stop runs, and the state goes with the thread's reference.
    if (state->OnLoopThread()) {
        state->thread.detach();
    } else {
        state->thread.join();
    }
}

void WebSocket::open(const std::string& url) {
    // libsoup makes the upgrade request on the matching http address.
    std::string httpUrl;
    if (StartsWithNoCase(url, "ws://")) {
        httpUrl = "http://" + url.substr(5);
    } else if (StartsWithNoCase(url, "wss://")) {
        httpUrl = "https://" + url.substr(6);
    } else {
        throw std::invalid_argument("not a WebSocket address: " + url);
    }
    GError* rawError = nullptr;
    // Shared rather than unique because the task capturing it is a std::function, which needs a
    // copyable callable.
    std::shared_ptr<GUri> uri(
        g_uri_parse(httpUrl.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &rawError),
        UriUnref());
    ErrorPtr error(rawError);
    if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get())) {
        throw std::invalid_argument("not a WebSocket address: " + url);
    }
    Phase idle = Phase::Idle;
    // Claimed only after the address has passed, so a rejected address leaves the socket Idle and
    // open() can be tried again. Of two concurrent calls only one wins.
    if (!state->phase.compare_exchange_strong(idle, Phase::Connecting)) {
        throw std::logic_error("the WebSocket was opened before");
    }
    state->Post([self = state.get(), uri] { self->Connect(uri.get()); });
}

bool WebSocket::isOpen() const {
    return state->phase == Phase::Open;
}

bool WebSocket::isClosed() const {
    return state->phase == Phase::Closed;
}

bool WebSocket::send(const std::string& text) {
    // Closing already counts as not open. True means queued, not delivered, since SendText checks
    // the connection again.
    if (state->phase != Phase::Open) return false;
    state->Post([self = state.get(), text] { self->SendText(text); });
    return true;
}

void WebSocket::close() {
    Phase phase = state->phase;
    while (phase == Phase::Connecting || phase == Phase::Open) {
        // A failed exchange reloads phase, so the loop decides again, for example when Connecting
        // has just become Open. Only the winning caller posts Close; on an Idle socket nothing
        // happens.
        if (state->phase.compare_exchange_weak(phase, Phase::Closing)) {
            state->Post([self = state.get()] { self->Close(); });
            return;
        }
    }
}

void WebSocket::detach() {
    state->Detach();
}

// Handlers are best set before open(), as an event that has already passed is not repeated for a
// later one.
void WebSocket::onOpen(std::function<void()> handler) {
    state->Set(&State::openHandler, std::move(handler));
}

void WebSocket::onError(std::function<void(std::string error)> handler) {
    state->Set(&State::errorHandler, std::move(handler));
}

void WebSocket::onClosed(std::function<void()> handler) {
    state->Set(&State::closedHandler, std::move(handler));
}

void WebSocket::onMessage(std::function<void(message_variant data)> handler) {
    state->Set(&State::messageHandler, std::move(handler));
}

}  // namespace rtc
