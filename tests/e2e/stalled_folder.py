"""A folder on a file system that stops answering, as a network share whose server has gone:
an empty directory whose listings and attributes are answered, where creating a file never
returns. Like a hard-mounted share, a stalled call gives up only for a process that is being
killed (a pending SIGKILL); other signals do not end it.

Served by this process over /dev/fuse. Mount it only in a mount namespace of the test's own
(see `private_mounts`), so that nothing of it is seen outside."""
import ctypes
import errno
import os
import select
import stat
import struct
import threading

CLONE_NEWNS = 0x00020000
MS_NOSUID, MS_NODEV, MS_REC, MS_PRIVATE = 2, 4, 0x4000, 1 << 18
MNT_DETACH = 2
libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]

LOOKUP, FORGET, GETATTR, STATFS, RELEASE, GETXATTR, LISTXATTR, FLUSH, INIT = 1, 2, 3, 17, 18, 22, 23, 25, 26
OPENDIR, READDIR, RELEASEDIR, ACCESS, CREATE, INTERRUPT, BATCH_FORGET = 27, 28, 29, 34, 35, 36, 42
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
SIGKILL_BIT = 1 << (9 - 1)


def check(result, what):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"{what}: {os.strerror(code)}")


def private_mounts():
    """Gives this process a mount namespace of its own; every process it starts (through ip
    netns exec too) copies it. Call before any thread exists."""
    check(libc.unshare(CLONE_NEWNS), "unshare")
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")


def being_killed(tid):
    """True when the thread has a SIGKILL pending, has exited, or is gone."""
    try:
        with open(f"/proc/{tid}/status") as f:
            fields = {key: value.strip() for key, _, value in (line.partition(":") for line in f)}
    except (FileNotFoundError, ProcessLookupError):
        return True
    if fields.get("State", "")[:1] in ("Z", "X"):
        return True
    return any(int(fields.get(key, "0"), 16) & SIGKILL_BIT for key in ("SigPnd", "ShdPnd"))


class StalledFolder:
    def __init__(self, path):
        self.path = path
        os.makedirs(path, exist_ok=True)
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = f"fd={self.fd},rootmode=40000,user_id=0,group_id=0".encode()
        try:
            check(libc.mount(b"corvale-stalled", path.encode(), b"fuse", MS_NOSUID | MS_NODEV, options),
                  "mount fuse")
        except OSError:
            os.close(self.fd)
            raise
        self.stalled = {}  # unique -> tid of the caller
        self.stalled_names = []
        self.create_seen = threading.Event()
        self.lock = threading.Lock()
        self.done = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def close(self):
        self.done = True
        libc.umount2(self.path.encode(), MNT_DETACH)
        os.close(self.fd)  # aborts the connection: anything still stalled fails at once
        self.thread.join(5)

    # -- serving ----------------------------------------------------------------------------
    def reply(self, unique, error=0, payload=b""):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)
        except OSError:
            pass  # the caller is gone (interrupted, or the connection aborted)

    def serve(self):
        while not self.done:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.1)
                if ready:
                    self.handle(os.read(self.fd, 1 << 21))
            except OSError as e:
                if self.done or e.errno in (errno.ENODEV, errno.EBADF):
                    return
                if e.errno not in (errno.EINTR, errno.ENOENT, errno.EAGAIN):
                    raise
            self.release_killed()

    def release_killed(self):
        with self.lock:
            for unique, tid in list(self.stalled.items()):
                if being_killed(tid):
                    del self.stalled[unique]
                    self.reply(unique, errno.EINTR)

    def handle(self, request):
        length, opcode, unique, node, uid, gid, pid, _, _ = IN_HEADER.unpack_from(request)
        body = request[IN_HEADER.size:length]
        if opcode in (FORGET, BATCH_FORGET, INTERRUPT):
            return  # no reply; a stalled call ignores interrupts
        if opcode == INIT:
            major, minor, readahead = struct.unpack_from("<III", body)
            self.reply(unique, payload=struct.pack("<IIIIHHIIHHII24x", 7, 31, readahead, 0, 16, 12, 65536, 1, 0, 0, 0, 0))
        elif opcode == GETATTR:
            self.reply(unique, payload=struct.pack("<QII", 1, 0, 0) + self.attributes(node))
        elif opcode == LOOKUP:
            self.reply(unique, errno.ENOENT)
        elif opcode == OPENDIR:
            self.reply(unique, payload=struct.pack("<QII", 1, 0, 0))
        elif opcode in (READDIR, RELEASEDIR, RELEASE, FLUSH, ACCESS):
            self.reply(unique)  # an empty folder
        elif opcode == STATFS:
            self.reply(unique, payload=struct.pack("<QQQQQIIII24x", 1 << 20, 1 << 20, 1 << 20, 1 << 16, 1 << 16,
                                                   4096, 255, 4096, 0))
        elif opcode == CREATE:
            with self.lock:
                self.stalled[unique] = pid
                self.stalled_names.append(body[16:].split(b"\0", 1)[0].decode(errors="replace"))
            self.create_seen.set()
        else:
            self.reply(unique, errno.ENOSYS)

    @staticmethod
    def attributes(node):
        mode = stat.S_IFDIR | 0o700
        return struct.pack("<QQQQQQIIIIIIIIII", node, 0, 0, 0, 0, 0, 0, 0, 0, mode, 2, 0, 0, 0, 4096, 0)
