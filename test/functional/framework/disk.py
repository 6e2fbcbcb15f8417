"""Small tmpfs mounts for tests of a full disk. Mounting needs root; a test
calls `Mounts.probe` first and skips when it cannot mount."""

import os
import subprocess

MiB = 1 << 20


def run(*cmd):
    return subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def used_bytes(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def fill(path, leave=0, name="filler"):
    """Takes all the free space of the file system at `path` but `leave`
    bytes, in one file that `unfill` removes again."""
    filler = os.path.join(path, name)
    with open(filler, "ab") as f:
        size = os.fstat(f.fileno()).st_size + free_bytes(path) - leave
        if size > os.fstat(f.fileno()).st_size:
            os.posix_fallocate(f.fileno(), 0, size)
    return filler


def unfill(path, name="filler"):
    try:
        os.unlink(os.path.join(path, name))
    except FileNotFoundError:
        pass


class Mounts:
    """tmpfs mounts that are always removed again."""

    def __init__(self):
        self.points = []

    def probe(self, root):
        """None when this process can mount a tmpfs, else why not."""
        probe = os.path.join(root, "probe")
        why = self.mount(probe, MiB)
        if why is None:
            self.remove(probe)
            os.rmdir(probe)
        return why

    def require(self, test):
        """Skips the test when this process cannot mount a tmpfs."""
        why = self.probe(test.root)
        if why is not None:
            test.skip("cannot mount a tmpfs here (%s); the test needs root" % why)

    def mount(self, path, size):
        os.makedirs(path, exist_ok=True)
        r = run("mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % size, "tmpfs", path)
        if r.returncode != 0:
            return r.stdout.strip() or "mount exited with %d" % r.returncode
        self.points.append(path)
        return None

    def resize(self, path, size):
        size = (size + 4095) // 4096 * 4096
        r = run("mount", "-o", "remount,size=%d" % size, path)
        assert r.returncode == 0, "remount of %s to %d bytes: %s" % (path, size, r.stdout)

    def remove(self, path):
        if path in self.points:
            if run("umount", path).returncode != 0:
                run("umount", "-l", path)
            self.points.remove(path)

    def remove_all(self):
        for path in reversed(list(self.points)):
            self.remove(path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove_all()
        return False


def on_wallet_disk(test, args, size, *steps):
    """Runs steps with test.node started with args and its wallets/disk
    folder a tmpfs of size bytes (test.disk), then stops the node; every
    node is killed and every mount removed however the run ends. Skips the
    test when this process cannot mount a tmpfs."""
    test.mounts = Mounts()
    try:
        test.mounts.require(test)
        test.node = test.start_node(args)
        test.disk = test.node.path("wallets", "disk")
        assert test.mounts.mount(test.disk, size) is None
        for step in steps:
            step()
        code = test.node.stop()
        assert code == 0, "the node stopped with %s" % code
    finally:
        for node in test.nodes:
            node.kill()
        test.mounts.remove_all()
