#!/usr/bin/env python3
"""The emulated switch: QEMU's ppce500 machine running the U-Boot, kernel, busybox and bootmgr that
scripts/target.sh builds, with the switch's flash, EEPROM, clock, console and USB stick. U-Boot boots the
kernel and root file system records that are in the flash's kernel and rfs partitions.

  switch.py run STATE            boots the switch with its console on this terminal (Ctrl-A X ends QEMU)
  switch.py usb STATE FILE...    puts FILEs on the stick for the next boot (none: takes the stick out)
  switch.py test [NUMBER...]     runs the scenarios, one line each with verdict and time
  switch.py soak [CUTS] [SEED]   installs with the power cut at random moments (soak.py)

The build's outputs are in build/target/ (u-boot, the records of a new switch's kernel and rfs, the
payloads an update installs); STATE is a folder holding flash.bin, eeprom.bin and usb.img, made when missing."""
import hashlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build", "target")
KiB, MiB = 1024, 1024 * 1024

# The switch's partitions, in flash order, with the simulator's default sizes (64 KiB erase blocks);
# user takes the rest of the 128 MiB chip.
FLASH_SIZE = 128 * MiB
PARTITIONS = [("ubootenv", 64 * KiB), ("uboot", 512 * KiB), ("kernel", 3 * MiB), ("rfs", 15 * MiB),
              ("devicetree", 256 * KiB), ("rescue", 10 * MiB)]
USER_OFFSET = sum(size for _, size in PARTITIONS)
PARTITIONS.append(("user", FLASH_SIZE - USER_OFFSET))


def partition(role):
    """(offset, size) of a partition in the flash file."""
    offset = 0
    for name, size in PARTITIONS:
        if name == role:
            return offset, size
        offset += size
    raise KeyError(role)


MTDPARTS = "mtdparts=f00000000.nor:" + ",".join("%dk(%s)" % (size // KiB, name) for name, size in PARTITIONS[:-1]) \
    + ",-(user)"

# The boot loader: U-Boot with the switch maker's environment built in. It sees the NOR flash mapped at
# NOR_BASE and reads the partitions there.
UBOOT_ENV = os.path.join(ROOT, "target", "uboot.env")
NOR_BASE = 0xf0000000
LOADER_PROMPT = b"=> "


def boot_loader_env():
    """The boot loader's built-in environment as U-Boot's build reads target/uboot.env: comment lines
    dropped, a line ending in a backslash joined with the next one without its leading blanks."""
    lines = [line for line in open(UBOOT_ENV).read().split("\n") if line and not line.startswith("#")]
    text = re.sub(r"\\\n\s*", "", "\n".join(lines))
    return dict(line.split("=", 1) for line in text.split("\n"))


def boot_loader_mismatch():
    """What in the boot loader's environment disagrees with the harness's flash layout, or None."""
    env = boot_loader_env()
    wanted = {"mtdparts": MTDPARTS, "envsize": "0x%x" % partition("ubootenv")[1]}
    for role, variable in (("ubootenv", "envaddr"), ("kernel", "kerneladdr"), ("rfs", "rfsaddr")):
        wanted[variable] = "0x%x" % (NOR_BASE + partition(role)[0])
    for role in ("kernel", "rfs"):
        wanted[role + "size"] = "0x%x" % partition(role)[1]
    for name, value in wanted.items():
        if env.get(name) != value:
            return "%s: %s=%s, the flash layout needs %s" % (UBOOT_ENV, name, env.get(name), value)
    return None

# Unit EEPROM fields (32 KiB, 16-bit offsets).
EEPROM_SIZE = 32 * KiB
EE_SERIAL, EE_BOOT_IMAGE, EE_IMAGE1_TIME, EE_USB_ENABLE = 0x0D, 0x100, 0x108, 0x13B
USB_ON = 213


class Failure(Exception):
    pass


def md5(data):
    return hashlib.md5(data).hexdigest()


# --- the switch's state on the host ---------------------------------------------------------------

def make_state(state, serial="EMU000000001", usb_enable=0, env=()):
    """A new switch: the flash as it leaves the factory (the boot loader environment, the kernel and root file
    system records that target.sh build made, the rest erased), an EEPROM with its serial number."""
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "flash.bin"), "wb") as f:
        f.write(b"\xff" * FLASH_SIZE)
    set_env(state, env)
    for role in ("kernel", "rfs"):
        write_flash(state, partition(role)[0], open(os.path.join(BUILD, role + ".record"), "rb").read())
    eeprom = bytearray(b"\xff" * EEPROM_SIZE)
    eeprom[EE_SERIAL:EE_SERIAL + 12] = serial.encode().ljust(12, b"\0")
    eeprom[EE_BOOT_IMAGE] = 1
    eeprom[EE_USB_ENABLE] = usb_enable
    with open(os.path.join(state, "eeprom.bin"), "wb") as f:
        f.write(eeprom)


def set_env(state, entries):
    """Writes a U-Boot environment made by mkenvimage into the ubootenv partition, its CRC big-endian as U-Boot
    on this CPU checks it."""
    text = os.path.join(state, "env.txt")
    image = os.path.join(state, "env.bin")
    with open(text, "w") as f:
        f.write("baudrate=9600\n" + "".join(e + "\n" for e in entries))
    subprocess.run(["mkenvimage", "-b", "-s", "0x10000", "-o", image, text], check=True)
    write_flash(state, partition("ubootenv")[0], open(image, "rb").read())


def read_flash(state, offset, length):
    with open(os.path.join(state, "flash.bin"), "rb") as f:
        f.seek(offset)
        return f.read(length)


def write_flash(state, offset, data):
    with open(os.path.join(state, "flash.bin"), "r+b") as f:
        f.seek(offset)
        f.write(data)


def eeprom(state):
    return bytearray(open(os.path.join(state, "eeprom.bin"), "rb").read())


def set_eeprom(state, offset, data):
    with open(os.path.join(state, "eeprom.bin"), "r+b") as f:
        f.seek(offset)
        f.write(data)


def make_stick(state, files):
    """A FAT stick image holding FILES ({name on the stick: host path}); no files: no stick."""
    image = os.path.join(state, "usb.img")
    if os.path.exists(image):
        os.remove(image)
    if not files:
        return
    total = sum(os.path.getsize(p) for p in files.values())
    size_kib = max(8 * KiB, (total * 5 // 4) // KiB + 2 * KiB)
    subprocess.run(["mkfs.vfat", "-C", "-n", "STICK", image, str(size_kib)], check=True, stdout=subprocess.DEVNULL)
    for name, path in files.items():
        subprocess.run(["mcopy", "-i", image, path, "::" + name], check=True)


def qemu_command(state, console):
    cmd = ["qemu-system-ppc", "-M", "ppce500", "-cpu", "e500mc", "-m", "256", "-nic", "none",
           "-bios", os.path.join(BUILD, "u-boot"),
           "-drive", "if=pflash,file=%s,format=raw" % os.path.join(state, "flash.bin"),
           "-drive", "if=none,id=ee,file=%s,format=raw" % os.path.join(state, "eeprom.bin"),
           "-device", "at24c-eeprom,bus=i2c,address=0x54,rom-size=32768,drive=ee",
           "-device", "pci-ohci,id=ohci"]
    stick = os.path.join(state, "usb.img")
    if os.path.exists(stick):
        cmd += ["-drive", "if=none,id=stick,file=%s,format=raw" % stick,
                "-device", "usb-storage,bus=ohci.0,drive=stick,id=usbstick"]
    if console == "terminal":
        cmd += ["-nographic"]
    else:
        cmd += ["-display", "none", "-serial", "stdio"]
        # QEMU's monitor on a socket in STATE, for the harness's hands on the machine (Switch.monitor).
        cmd += ["-monitor", "unix:%s,server=on,wait=off" % monitor_socket(state)]
    return cmd


def monitor_socket(state):
    return os.path.join(state, "monitor.sock")


# --- the console, driven as a person would -----------------------------------------------------------

class Switch:
    """One emulated switch: powered on and off, its console read and typed at."""

    def __init__(self, state, log):
        self.state = state
        self.log = open(log, "ab")
        self.proc = None
        self.out = b""
        self.seen = 0
        self.lock = threading.Condition()
        self.eof = False
        self.sink = None  # while set, console output goes there (an XMODEM sender) as well
        self.powered_at = 0.0

    def power_on(self):
        self.log.write(b"\n===== power on =====\n")
        self.proc = subprocess.Popen(qemu_command(self.state, "pipe"), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
        self.powered_at = time.monotonic()
        with self.lock:
            self.out, self.seen, self.eof = b"", 0, False
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        fd = proc.stdout.fileno()
        while True:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                with self.lock:
                    if proc is self.proc:
                        self.eof = True
                    self.lock.notify_all()
                break
            self.log.write(data)
            self.log.flush()
            sink = self.sink
            if sink:
                sink(data)
            with self.lock:
                if proc is self.proc:
                    self.out += data
                self.lock.notify_all()

    def power_cut(self):
        """Pulls the plug: QEMU is killed, as a power cut stops a switch."""
        if self.proc:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
            self.log.write(b"\n===== power cut =====\n")
            self.proc = None

    def expect(self, pattern, timeout, after=True):
        """Waits for PATTERN (bytes, or compiled regular expression) in what the console shows from the
        last match on; returns the match. Fails with the console's recent output on time-out."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                if isinstance(pattern, bytes):
                    i = self.out.find(pattern, self.seen)
                    m = None if i < 0 else re.compile(re.escape(pattern)).match(self.out, i)
                else:
                    m = pattern.search(self.out, self.seen)
                if m:
                    if after:
                        self.seen = m.end()
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    tail = self.out[max(self.seen, len(self.out) - 1500):].decode("latin-1")
                    state = "QEMU ended" if self.eof else "time-out"
                    raise Failure("%s waiting for %r; the console showed:\n%s" % (state, pattern, tail))
                self.lock.wait(min(left, 0.2))

    def monitor(self, command, timeout=10):
        """Runs one command of QEMU's monitor (e.g. "device_del usbstick"); returns what it printed."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(monitor_socket(self.state))
            reply = b""
            for sent in (None, command):
                if sent is not None:
                    s.sendall(sent.encode() + b"\n")
                    reply = b""
                while not reply.endswith(b"(qemu) "):
                    data = s.recv(4096)
                    if not data:
                        raise Failure("QEMU's monitor closed at %r" % command)
                    reply += data
        self.log.write(b"\n<<< monitor: %s >>>\n" % command.encode())
        return reply.decode("latin-1")

    def never(self, pattern):
        """Fails when PATTERN showed anywhere on the console since power-on."""
        with self.lock:
            if pattern in self.out:
                raise Failure("the console showed %r" % pattern)

    def shown(self):
        with self.lock:
            return self.out

    def type(self, text):
        data = text.encode() if isinstance(text, str) else text
        self.log.write(b"\n<<< typed %r >>>\n" % data)
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send_xmodem(self, path, timeout=120):
        """Presses Enter until the receiver asks for the first block, then lets lrzsz's sx -k send PATH
        through the console line."""
        for _ in range(10):
            self.type("\r")
            try:
                m = self.expect(re.compile(b"[C\x15]"), 2, after=False)
                break
            except Failure:
                continue
        else:
            raise Failure("the receiver never asked for a block")
        self._send(["sx", "-k", "-q", path], m.start(), timeout)

    def send_ymodem(self, path, timeout=600):
        """Lets lrzsz's sb -k send PATH through the console line to a receiver that asks for it (U-Boot's loady)."""
        m = self.expect(b"C", STEP, after=False)
        self._send(["sb", "-k", "-q", path], m.start(), timeout)

    def _send(self, sender, start, timeout):
        """Relays the console between QEMU and SENDER (an lrzsz program) from console offset START on."""
        sx = subprocess.Popen(sender, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              bufsize=0)
        with self.lock:
            first = self.out[start:]
            self.seen = len(self.out)

        def to_sx(data):
            try:
                sx.stdin.write(data)
            except OSError:
                pass
        self.sink = to_sx
        to_sx(first)
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                data = os.read(sx.stdout.fileno(), 4096)
                if not data:
                    break
                self.proc.stdin.write(data)
                self.proc.stdin.flush()
            else:
                raise Failure("the transfer did not end within %d s" % timeout)
        finally:
            self.sink = None
            if sx.poll() is None:
                sx.kill()
        if sx.wait() != 0:
            raise Failure("%s ended with status %d" % (" ".join(sender[:2]), sx.returncode))

    def stop_at_boot_loader(self):
        """Powers on and presses a key while U-Boot counts down to its boot command: its prompt."""
        self.power_on()
        self.expect(b"Hit any key to stop autoboot", BOOT)
        self.type(" ")
        self.expect(LOADER_PROMPT, STEP)

    def shell(self, commands, timeout=60):
        """Powers on into a maintenance shell (at the boot loader prompt, the kernel told to start /bin/sh
        instead of init), runs the init script's mounts and COMMANDS, returns their output, and cuts the power."""
        self.stop_at_boot_loader()
        self.type("setenv rdinit /bin/sh; boot\r")
        # U-Boot's own lines hold "## ": the shell's prompt counts once the kernel has its device tree.
        self.expect(b"Loading Device Tree to", timeout)
        self.expect(re.compile(rb"[#$] $", re.M), timeout)
        self.type("/etc/init.d/rcS >/dev/null 2>&1; mount -t jffs2 /dev/mtd-user /user; echo begin-output; %s; "
                  "echo end-output\r" % commands)
        m = self.expect(re.compile(rb"(?s)\nbegin-output\r?\n(.*?)end-output\r?\n"), timeout)
        self.power_cut()
        return m.group(1).decode("latin-1").replace("\r", "")


# --- images for the scenarios -------------------------------------------------------------------------

TOOLS = os.path.join(ROOT, "build", "native", "tools", "imgtool", "imgtool")
KEY = os.path.join(ROOT, "keys", "test-only-do-not-ship", "production_key.private.pem")


class Images:
    """Signed containers made with imgtool and the test keys, in WORK."""

    def __init__(self, work):
        self.work = work
        os.makedirs(work, exist_ok=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def application(self, version, greeting, ballast=0, extra=None):
        """An application archive: its mp.elf.strip greets and then offers a shell on the console;
        BALLAST bytes of random data make it as big as a test needs; EXTRA: more scripts by path."""
        tree = self.path("app-%s" % version)
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(os.path.join(tree, "home", "bin"))
        app = os.path.join(tree, "home", "bin", "mp.elf.strip")
        with open(app, "w") as f:
            f.write("#!/bin/sh\necho '%s'\nexec /bin/sh\n" % greeting)
        os.chmod(app, 0o755)
        if ballast:
            with open(os.path.join(tree, "home", "ballast"), "wb") as f:
                f.write(os.urandom(ballast))
        for path, text in (extra or {}).items():
            with open(os.path.join(tree, path), "w") as f:
                f.write(text)
            os.chmod(os.path.join(tree, path), 0o755)
        archive = self.path("app-%s.tar.gz" % version)
        subprocess.run(["tar", "czf", archive, "-C", tree, "home"], check=True)
        return archive

    def container(self, name, records):
        """RECORDS: (type, version, payload path) in order, each signed with the test production key.
        Returns the container's path and its records' bytes (each made alone, then put one after another)."""
        out = self.path(name)
        parts = []
        for i, (kind, version, payload) in enumerate(records):
            one = self.path("%s.record%d" % (name, i))
            if os.path.exists(one):
                os.remove(one)
            subprocess.run([TOOLS, "create", "-o", one, "--type", kind, "--version", version, "--sign", KEY, payload],
                           check=True, stdout=subprocess.DEVNULL)
            parts.append(open(one, "rb").read())
        with open(out, "wb") as f:
            f.write(b"".join(parts))
        return out, parts


# --- the scenarios ------------------------------------------------------------------------------------

BOOT = 120       # seconds from power-on to the boot program's first line, at most
STEP = 60        # seconds for one step of the boot program (a prompt, a message)
MENU = b"Option? : "


def first_boot(sw):
    """What every boot shows first: the clock set from the RTC (busybox date prints the new time)."""
    sw.expect(re.compile(rb"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d UTC 20\d\d"), BOOT)


def scenario_new_switch(t):
    """A new switch powers on: the date from the RTC, /user mounted, key files made under the EEPROM's serial
    number, both slots empty, the rescue menu."""
    make_state(t.state)
    sw = t.switch()
    sw.power_on()
    first_boot(sw)
    t.figure("QEMU start to the first console line of bootmgr", "%.1f s" % (time.monotonic() - sw.powered_at))
    now = time.gmtime()
    date_line = sw.shown().decode("latin-1")
    if time.strftime("%b", now) not in date_line or str(now.tm_year) not in date_line:
        raise Failure("the date set is not the RTC's (the host's) date")
    sw.expect(b"Failed to open Application image 1.", STEP)
    sw.expect(b"Failed to open Application image 2.", STEP)
    sw.expect(b"Entering Rescue Mode.", STEP)
    sw.expect(MENU, STEP)
    sw.never(b"WARNING - problem with security keys")
    sw.power_cut()
    sw.never(b"ERROR updating file system")
    listing = sw.shell("ls -l /user /user/images; busybox md5sum /user/*.pem; " + VERSIONS)
    running = versions(listing)
    if running != ("1", "1"):
        raise Failure("a new switch runs kernel #%s and rfs %s, not its flash's #1 and 1" % running)
    expected = t.sim_key_files("EMU000000001")
    for name, digest in expected.items():
        if digest + "  /user/" + name not in listing:
            raise Failure("/user/%s differs from the simulator's for the same serial number:\n%s" % (name, listing))
    if "image1" in listing or "image2" in listing:
        raise Failure("a slot is not empty:\n" + listing)


PROMPT = b"Install image as image 1 or 2 (hit return to just boot image): "
# What the running system says it is: the kernel's build number (uname -v) and the root file system's version.
VERSIONS = "echo kernel=$(uname -v | cut -d' ' -f1) rfs=$(cat /etc/rfs-version)"


def versions(shown):
    """(kernel build number, rfs version) from what VERSIONS printed."""
    m = re.search(r"kernel=#(\d+) rfs=rfs (\d+)", shown)
    if not m:
        raise Failure("no version line in:\n" + shown)
    return m.group(1), m.group(2)


def running_versions(sw):
    """The versions that the system running on the console (at a shell prompt) says it is."""
    sw.type(VERSIONS + "\r")
    return versions(sw.expect(re.compile(rb"kernel=#\d+ rfs=rfs \d+"), STEP).group(0).decode())


def greeting(version):
    return "application %s running" % version


def app_container(t, version, ballast=0, records=(), extra=None):
    """A signed container: RECORDS (type, version, payload) first, then the application VERSION."""
    app = t.images.application(version, greeting(version), ballast, extra or {})
    return t.images.container("c-%s.img" % version, list(records) + [("app", version, app)])


def enter_until(sw, text, tries=5):
    """Enter until TEXT shows: a key pressed while the switch empties the line's input is lost, as on a line."""
    for _ in range(tries):
        sw.type("\r")
        try:
            return sw.expect(text, 3)
        except Failure:
            pass
    return sw.expect(text, STEP)


def answer_until_running(sw, version, answer, boots=3):
    """Answers ANSWER at each install question (an install that wrote flash resets the switch, and the
    stick asks again) until the application VERSION greets."""
    wanted = re.compile(re.escape(PROMPT) + b"|" + re.escape(greeting(version).encode()))
    for _ in range(boots):
        if sw.expect(wanted, BOOT + STEP * 3).group(0) != PROMPT:
            return
        sw.type(answer)
    sw.expect(greeting(version).encode(), STEP)


def install_from_stick(t, sw, container, slot):
    """Powers on with CONTAINER on the stick as the boot image, answers SLOT, waits for the install to end
    and the reset that follows it; cuts the power at the next boot's first line."""
    make_stick(t.state, {"TQL5520_Boot.img": container})
    sw.power_on()
    first_boot(sw)
    sw.expect(b"USB mounted and ready!", STEP)
    sw.expect(PROMPT, STEP * 3)
    sw.type("%d\r" % slot)
    sw.expect(b"Image%d updated succeeded" % slot, STEP * 5)
    sw.expect(b"installed from USB at ", STEP)
    first_boot(sw)
    sw.power_cut()


def bcd_plausible(stamp):
    """An install time: seven BCD bytes, seconds first, this year."""
    year = time.gmtime().tm_year % 100
    return all((b >> 4) < 10 and (b & 15) < 10 for b in stamp) and stamp[6] == (year // 10) * 16 + year % 10


UPDATE = {"kernel": os.path.join(BUILD, "uImage-2"), "rfs": os.path.join(BUILD, "uRamdisk-2")}


def scenario_usb_install(t):
    """USB install of a new kernel, root file system and application; the reset; the same version skipped;
    slot 1 boots on the new kernel and root file system; the flash and EEPROM files hold what was installed."""
    make_state(t.state, usb_enable=USB_ON)
    container, records = app_container(t, "1.0.0.1", records=[("kernel", "1.0.0.2", UPDATE["kernel"]),
                                                               ("rfs", "1.0.0.2", UPDATE["rfs"])])
    make_stick(t.state, {"TQL5520_Boot.img": container})
    factory = {role: read_flash(t.state, *partition(role)) for role in ("kernel", "rfs")}
    sw = t.switch()
    sw.power_on()
    first_boot(sw)
    sw.expect(b"USB mounted and ready!", STEP)
    sw.expect(b"Installing Kernel:  Image signature verified.", STEP)
    sw.expect(b"Installing Root Filesystem:  Image signature verified.", STEP * 3)
    sw.expect(b"Installing Application:  Image signature verified. " + PROMPT, STEP * 3)
    sw.type("1\r")
    sw.expect(b"Image1 updated succeeded", STEP * 3)
    sw.expect(b"File /mnt/usb/TQL5520_Boot.img installed from USB at ", STEP)
    # The reboot resets the machine: the same QEMU boots again and finds the same stick.
    first_boot(sw)
    sw.expect(b"Installing Kernel:  Image signature verified. Image has same version as existing image. "
              b"Skipping update...", STEP)
    sw.expect(b"Installing Root Filesystem:  Image signature verified. Image has same version as existing image. "
              b"Skipping update...", STEP)
    sw.expect(PROMPT, STEP)
    sw.type("1\r")
    sw.expect(b"Image1 has same version as existing image. Skipping update...", STEP)
    sw.expect(greeting("1.0.0.1").encode(), STEP)
    # The application's shell: /user as the boot program mounted it, the kernel and rfs the update's.
    sw.type("grep ' /user ' /proc/mounts\r")
    sw.expect(re.compile(rb"/dev/mtd-user /user jffs2 rw,sync[ ,]"), STEP)
    running = running_versions(sw)
    if running != ("2", "2"):
        raise Failure("after the update the switch runs kernel #%s and rfs %s, not #2 and 2" % running)
    sw.power_cut()
    for role, record in (("kernel", records[0]), ("rfs", records[1])):
        held = read_flash(t.state, *partition(role))
        # The blocks after the record's last one are not touched; in its last block the old bytes stay too.
        if held[:len(record)] != record or held[len(record):] != factory[role][len(record):]:
            raise Failure("the %s partition does not hold the %s record over what was there" % (role, role))
    ee = eeprom(t.state)
    if ee[EE_BOOT_IMAGE] != 1 or not bcd_plausible(ee[EE_IMAGE1_TIME:EE_IMAGE1_TIME + 7]):
        raise Failure("EEPROM: boot image %d, image 1 time %s" % (ee[EE_BOOT_IMAGE], ee[EE_IMAGE1_TIME:EE_IMAGE1_TIME + 7].hex()))
    listing = t.shell_digest("/user/images/image1")
    if listing != md5(records[2]):
        raise Failure("slot 1 does not hold the application record")


def scenario_xmodem(t):
    """XMODEM-1K rescue: an application through the console line into slot 1, then booted."""
    make_state(t.state, env=["diagnostics=rescue"])
    container, _ = app_container(t, "2.0.0.1")
    sw = t.switch()
    sw.power_on()
    first_boot(sw)
    sw.expect(b"Entering Rescue Mode.", STEP)
    sw.expect(MENU, STEP)
    sw.type("x")
    sw.expect(b"before initiating the download.", STEP)
    start = time.monotonic()
    sw.send_xmodem(container)
    t.figure("XMODEM-1K transfer of %d bytes" % os.path.getsize(container), "%.1f s" % (time.monotonic() - start))
    sw.expect(b"Change the baud rate back to 9600 bps, hit the <ENTER> key", STEP)
    enter_until(sw, PROMPT)
    sw.type("1\r")
    sw.expect(b"Image1 updated succeeded", STEP * 2)
    sw.expect(b"Updating install log. File image installed from xmodem at ", STEP)
    sw.expect(MENU, STEP)
    sw.type("e")
    sw.expect(b"Booting image '1'", STEP)
    sw.expect(greeting("2.0.0.1").encode(), STEP)


HALF = re.compile(rb"\x08{4}(0[3-6]\d)%")


def cut_at_half(sw):
    """Cuts the power once a write's percentage, flushed at each piece or erase block, shows 30 to 69."""
    m = sw.expect(HALF, STEP * 5)
    sw.power_cut()
    return m.group(1).decode()


def wait_for_mix(state, role, old, new):
    """Waits until ROLE's partition holds neither OLD nor NEW whole (its first len(NEW) bytes): the write has
    changed bytes and not finished. A flash write may leave the blocks that already hold the new bytes alone,
    so the partition changes only where the two differ."""
    offset = partition(role)[0]
    deadline = time.monotonic() + STEP * 5
    while True:
        held = read_flash(state, offset, len(new))
        if held != new and held != old:
            return
        if held == new or time.monotonic() > deadline:
            raise Failure("the %s partition never held a mix of the old and new records" % role)
        time.sleep(0.01)


def cut_in_mix(sw, state, role, old, new):
    """Cuts the power once ROLE's partition write has passed 30% and the partition holds a mix of OLD and NEW.
    Returns the percentage shown last."""
    sw.expect(HALF, STEP * 5)
    wait_for_mix(state, role, old, new)
    sw.power_cut()
    return re.findall(rb"\x08{4}(\d{3})%", sw.shown())[-1].decode()


def scenario_power_cut(t):
    """A power cut in the middle of a slot write: an intact image boots."""
    make_state(t.state, usb_enable=USB_ON)
    sw = t.switch()
    install_from_stick(t, sw, app_container(t, "1.0.0.2")[0], 2)
    install_from_stick(t, sw, app_container(t, "1.0.0.1")[0], 1)
    big, records = app_container(t, "1.0.0.3", ballast=4 * MiB)
    make_stick(t.state, {"TQL5520_Boot.img": big})
    sw.power_on()
    first_boot(sw)
    sw.expect(PROMPT, STEP * 3)
    sw.type("1\r")
    sw.expect(b"Installing image as image1: ", STEP)
    t.figure("the cut", "at %s%% of the slot write" % cut_at_half(sw))
    make_stick(t.state, {})
    sw.power_on()
    first_boot(sw)
    m = sw.expect(re.compile(rb"application (1\.0\.0\.[123]) running"), STEP * 2)
    if m.group(1) == b"1.0.0.3":
        raise Failure("the half-written image booted")
    t.figure("after the cut in the slot write", "application %s booted" % m.group(1).decode())


BANNERS = {"kernel": b"Installing Kernel: ", "rfs": b"Installing Root Filesystem: "}
CHECKED = {"kernel": b"Kernel", "rfs": b"Root filesystem"}


def user_files(t):
    """{path: (size, md5)} of every file under /user, read in a maintenance shell."""
    files = {}
    for line in t.shell_listing().splitlines():
        fields = line.split()
        if len(fields) >= 3:
            files[fields[0]] = (int(fields[1]), fields[2])
    return files


def user_lost(t, before):
    """The files of BEFORE (user_files) that no longer start with all their bytes (a log may have grown)."""
    commands = "; ".join("echo \"%s $(head -c %d %s | md5sum)\"" % (path, size, shlex.quote(path))
                         for path, (size, _) in sorted(before.items()))
    after = Switch(t.state, t.log).shell("cd /user && " + commands)
    return [path for path, (_, digest) in sorted(before.items()) if "%s %s " % (path, digest) not in after]


def scenario_partition_cut(t, role):
    """A power cut in the middle of the ROLE (kernel or rfs) partition's write: the next power-on stops at the
    boot loader with its check's message and starts no kernel; the recovery of docs/target.md (the record
    over YMODEM at the boot loader prompt, then the stick's install) brings the switch back on the new
    record; every byte on /user is still there."""
    make_state(t.state, usb_enable=USB_ON)
    sw = t.switch()
    # One application archive for both containers: the same record, which the stick's install then skips.
    app = ("app", "1.0.0.1", t.images.application("1.0.0.1", greeting("1.0.0.1")))
    install_from_stick(t, sw, t.images.container("app.img", [app])[0], 1)
    make_stick(t.state, {})
    before = user_files(t)
    container, records = t.images.container("update.img", [(role, "1.0.0.2", UPDATE[role]), app])
    record = records[0]
    make_stick(t.state, {"TQL5520_Boot.img": container})
    old = read_flash(t.state, partition(role)[0], len(record))
    sw.power_on()
    first_boot(sw)
    sw.expect(BANNERS[role] + b" Image signature verified.", STEP * 3)
    t.figure("the cut", "at %s%% of the %s write" % (cut_in_mix(sw, t.state, role, old, record), role))

    sw.power_on()
    m = sw.expect(re.compile(CHECKED[role] + rb" record check failed: [^\r\n]*(?=\r?\n)"), BOOT)
    sw.expect(b"Boot stopped at the boot loader.", STEP)
    sw.expect(LOADER_PROMPT, STEP)
    sw.never(b"## Booting kernel")
    t.figure("the boot loader's check", m.group(0).decode())

    # The operator's recovery: the record over the console into RAM, booted from there; the stick's
    # install then writes the partition again.
    path = t.images.path("%s.record" % role)
    with open(path, "wb") as f:
        f.write(record)
    sw.type("run recover%s\r" % role)
    start = time.monotonic()
    sw.send_ymodem(path)
    t.figure("YMODEM of the %d-byte record at the boot loader prompt" % len(record),
             "%.1f s" % (time.monotonic() - start))
    # U-Boot boots the payload of the record in RAM, after its header.
    payload = int(boot_loader_env()["ram%saddr" % role], 16) + int.from_bytes(record[22:24], "big")
    sw.expect(b"from Legacy Image at %08x" % payload, STEP)
    first_boot(sw)
    sw.expect(BANNERS[role] + b" Image signature verified.", STEP)
    m = sw.expect(b"Installing Application:", STEP * 5)
    if b"Skipping" in sw.shown()[:m.start()].split(BANNERS[role])[-1]:
        raise Failure("the half-written %s partition was skipped as the same version" % role)
    answer_until_running(sw, "1.0.0.1", "1\r")
    running = running_versions(sw)
    wanted = ("2", "1") if role == "kernel" else ("1", "2")
    if running != wanted:
        raise Failure("after the recovery the switch runs kernel #%s and rfs %s, not #%s and %s" % (running + wanted))
    sw.power_cut()
    if read_flash(t.state, partition(role)[0], len(record)) != record:
        raise Failure("the %s partition was not repaired" % role)
    lost = user_lost(t, before)
    if lost:
        raise Failure("/user lost bytes of " + ", ".join(lost))


def scenario_fallback(t):
    """The boot image byte survives a full power cycle; a corrupted slot 1 falls back to slot 2."""
    make_state(t.state, usb_enable=USB_ON)
    sw = t.switch()
    one, records = app_container(t, "1.0.0.1", ballast=256 * KiB)
    install_from_stick(t, sw, one, 1)
    install_from_stick(t, sw, app_container(t, "1.0.0.2")[0], 2)
    make_stick(t.state, {})
    if eeprom(t.state)[EE_BOOT_IMAGE] != 2:
        raise Failure("the EEPROM file does not hold boot image 2 after the install into slot 2")
    sw.power_on()
    sw.expect(b"Booting image '2'", BOOT)
    sw.expect(greeting("1.0.0.2").encode(), STEP)
    sw.power_cut()

    # Slot 1 back as the boot image, and one of its bytes on the flash chip turned bad.
    set_eeprom(t.state, EE_BOOT_IMAGE, b"\x01")
    offset, size = partition("user")
    user = read_flash(t.state, offset, size)
    middle = records[0][len(records[0]) // 2:len(records[0]) // 2 + 64]
    at = user.find(middle)
    if at < 0:
        raise Failure("slot 1's bytes were not found on the flash chip")
    write_flash(t.state, offset + at + 10, bytes([user[at + 10] ^ 0x01]))
    sw.power_on()
    sw.expect(b"Booting image '1'", BOOT)
    sw.expect(greeting("1.0.0.2").encode(), STEP * 2)
    sw.never(greeting("1.0.0.1").encode())


def choose_usb_file(sw, name, tries=20):
    """Opens the rescue menu's USB chooser until it lists NAME (the stick is mounted some time after
    power-on, and the menu does not wait for it) and returns NAME's number, at the number question."""
    listed = re.compile(rb"\t(\d+): " + re.escape(name.encode()) + rb"\r?\n")
    for _ in range(tries):
        sw.expect(MENU, BOOT)
        start = len(sw.shown())
        sw.type("u")
        question = sw.expect(b"Choose file number to install (q to quit): ", STEP)
        m = listed.search(sw.shown(), start, question.start())
        if m:
            return m.group(1).decode()
        sw.type("q\r")
        time.sleep(1)
    raise Failure("the USB chooser never listed %r" % name)


def scenario_hostile_stick(t):
    """Containers whose record lengths lie, under file names full of shell characters: refused with the
    program's messages, nothing run, /user as it was."""
    make_state(t.state, env=["diagnostics=rescue"])
    sw = t.switch()
    sw.power_on()
    sw.expect(MENU, BOOT)
    sw.power_cut()
    before = t.shell_listing()
    _, records = app_container(t, "1.0.0.9")
    record = records[0]
    length = int.from_bytes(record[4:8], "big")
    files = {}
    for name, lie in (("a;reboot;$(reboot).img", length + 100000), ("b`reboot`'x'&&reboot.img", length - 200)):
        path = t.images.path("lie%d.img" % lie)
        with open(path, "wb") as f:
            f.write(record[:4] + lie.to_bytes(4, "big") + record[8:])
        files[name] = path
    make_stick(t.state, files)
    sw.power_on()
    for name in files:
        number = choose_usb_file(sw, name)
        sw.type(number + "\r")
        sw.expect(b"Installing " + name.encode(), STEP)
        sw.expect(re.compile(rb"Installing Application: Bad crc for APPLICATION: 0x[0-9a-f]+, voiding download"), STEP)
    sw.expect(MENU, STEP)
    sw.power_cut()
    if sw.shown().count(b"Entering Rescue Mode.") != 1:
        raise Failure("the switch rebooted")
    after = t.shell_listing()
    if after != before:
        raise Failure("/user changed:\n%s\n---\n%s" % (before, after))


def scenario_big_slot(t):
    """A 32 MiB application slot: its boot against a cp of the slot file to /tmp, and bootmgr's peak
    resident memory during the boot (read by the application's install script while bootmgr waits on it)."""
    make_state(t.state, usb_enable=USB_ON)
    tree_extra = {"home/bin/install.sh": "#!/bin/sh\ngrep -E '^(Name|VmHWM)' /proc/$(pidof bootmgr)/status\n"}
    big, records = app_container(t, "3.0.0.1", ballast=32 * MiB - 64 * KiB, extra=tree_extra)
    t.figure("slot size", "%.1f MiB" % (len(records[0]) / MiB))
    sw = t.switch()
    install_from_stick(t, sw, big, 1)
    make_stick(t.state, {})
    sw.power_on()
    sw.expect(b"Booting image '1'", BOOT)
    start = time.monotonic()
    m = sw.expect(re.compile(rb"Name:\s+bootmgr\s+VmHWM:\s+(\d+) kB"), STEP * 5)
    sw.expect(greeting("3.0.0.1").encode(), STEP * 5)
    boot = time.monotonic() - start
    # The boot read the slot from flash: so does the copy, with the page cache emptied first.
    sw.type("sync; echo 3 >/proc/sys/vm/drop_caches; time cp /user/images/image1 /tmp/copy; rm /tmp/copy\r")
    c = sw.expect(re.compile(rb"real\s+(\d+)m\s*([\d.]+)s"), STEP * 5)
    copy = int(c.group(1)) * 60 + float(c.group(2))
    # Most of the boot is the unpacking of the slot's archive: the same, by hand.
    header = int.from_bytes(records[0][22:24], "big")
    sw.type("mkdir /tmp/x; time sh -c 'tail -c +%d /user/images/image1 | tar xzf - -C /tmp/x'; rm -r /tmp/x\r"
            % (header + 1))
    u = sw.expect(re.compile(rb"real\s+(\d+)m\s*([\d.]+)s"), STEP * 5)
    t.figure("tar xzf of the slot's archive alone", "%.1f s" % (int(u.group(1)) * 60 + float(u.group(2))))
    t.figure("boot of the slot (\"Booting image '1'\" to the application's greeting, its 1 s pause included)",
             "%.1f s" % boot)
    t.figure("cp of the slot file to /tmp, page cache emptied", "%.1f s" % copy)
    t.figure("boot / cp", "%.1f" % (boot / copy if copy else float("inf")))
    t.figure("bootmgr peak resident memory (VmHWM)", "%d kB" % int(m.group(1)))


SCENARIOS = [
    (1, "a new switch powers on", scenario_new_switch),
    (2, "USB install, reset, boot of slot 1", scenario_usb_install),
    (3, "XMODEM-1K rescue", scenario_xmodem),
    (4, "a power cut in a slot write", scenario_power_cut),
    (5, "fallback to slot 2, EEPROM across power cycles", scenario_fallback),
    (6, "a hostile USB stick", scenario_hostile_stick),
    (7, "a 32 MiB slot: boot against cp, peak memory", scenario_big_slot),
    (8, "a cut in the kernel write: boot loader, recovery", lambda t: scenario_partition_cut(t, "kernel")),
    (9, "a cut in the rfs write: boot loader, recovery", lambda t: scenario_partition_cut(t, "rfs")),
]

# The console line's scenarios (stray bytes, a noisy line, a pulled stick) follow, numbered on.
import scenarios_console  # noqa: E402 (it takes its helpers from this module)
SCENARIOS += scenarios_console.register(sys.modules[__name__], max(n for n, _, _ in SCENARIOS) + 1)


class Test:
    """One scenario's folder, log and figures."""

    def __init__(self, number, work):
        self.work = os.path.join(work, "scenario%d" % number)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.state = os.path.join(self.work, "state")
        self.images = Images(os.path.join(self.work, "images"))
        self.log = os.path.join(self.work, "console.log")
        self.figures = []
        self.switches = []

    def switch(self):
        sw = Switch(self.state, self.log)
        self.switches.append(sw)
        return sw

    def figure(self, what, value):
        self.figures.append((what, value))

    def sim_key_files(self, serial):
        """The key files that bootmgr-sim makes on a new board with SERIAL, as md5 digests by name."""
        sim = os.path.join(ROOT, "build", "native", "bootmgr-sim")
        board = os.path.join(self.work, "sim-board")
        subprocess.run([sim, "init", board, "--serial", serial], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([sim, "run", board, "--fast"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        digests = {}
        for name in ("production_key.pub.pem", "development_key.pub.pem"):
            out = subprocess.run(["md5sum", os.path.join(board, "user", name)], check=True, capture_output=True,
                                 text=True).stdout
            digests[name] = out.split()[0]
        return digests

    def shell_digest(self, path):
        """PATH's md5 digest on the switch, read in a maintenance shell."""
        out = Switch(self.state, self.log).shell("busybox md5sum " + path)
        return out.split()[-2] if len(out.split()) >= 2 else out

    def shell_listing(self):
        """Every file under /user with its size and digest, read in a maintenance shell."""
        return Switch(self.state, self.log).shell(
            "cd /user && find . -type f | sort | while read -r f; do echo \"$f $(wc -c <\"$f\") $(md5sum <\"$f\")\"; done")

    def close(self):
        for sw in self.switches:
            sw.power_cut()


def run_tests(numbers):
    work = os.path.join(BUILD, "test")
    os.makedirs(work, exist_ok=True)
    failed = 0
    passed = 0
    for number, name, body in SCENARIOS:
        if numbers and number not in numbers:
            continue
        t = Test(number, work)
        start = time.monotonic()
        try:
            body(t)
            verdict, why = "PASS", ""
            passed += 1
        except (Failure, subprocess.CalledProcessError) as e:
            verdict, why = "FAIL", str(e)
            failed += 1
        finally:
            t.close()
        print("%s  %d. %-48s %6.1f s" % (verdict, number, name, time.monotonic() - start), flush=True)
        for what, value in t.figures:
            print("        %s: %s" % (what, value), flush=True)
        if why:
            print("        " + why.replace("\n", "\n        ") + "\n        (console log: %s)" % t.log, flush=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "run":
        state = argv[1]
        if not os.path.exists(os.path.join(state, "flash.bin")):
            make_state(state)
        print("The emulated switch; Ctrl-A X powers it off. State: %s" % state, flush=True)
        os.execvp("qemu-system-ppc", qemu_command(state, "terminal"))
    if len(argv) >= 2 and argv[0] == "usb":
        state = argv[1]
        if not os.path.exists(os.path.join(state, "flash.bin")):
            make_state(state)
        make_stick(state, {os.path.basename(p): p for p in argv[2:]})
        print("USB stick: %s" % (", ".join(os.path.basename(p) for p in argv[2:]) or "taken out"))
        return 0
    if argv and argv[0] == "test":
        mismatch = boot_loader_mismatch()
        if mismatch:
            print(mismatch, file=sys.stderr)
            return 2
        return run_tests({int(n) for n in argv[1:]})
    if argv and argv[0] == "soak":
        import soak
        return soak.main(argv[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
