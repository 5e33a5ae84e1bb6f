"""The soak: whole installs on the emulated switch, from the USB stick and over the serial line, each with
the power cut at a random moment of the install; after each cut the switch must come up on a whole
application, or a single-copy partition is reported as needing the boot loader's recovery.

  switch.py soak [CUTS] [SEED]

Each install carries a kernel, a root file system and an application, all of a new version, into a slot
chosen at random. A cut falls at a random moment between the stick's mount and the reset that ends the
install, or, over the serial line, between the Enter that begins the install once the image has come
(into RAM) and the return to the menu: as long as that road's install took without a cut. After the
cut the switch powers on without the stick: the application that greets must be one installed whole
before, or the new one. The kernel and rfs partitions are read from the flash file: a record whose header
at offset 0 a boot loader would refuse (no valid header, or a CRC that does not match), or that is none of
the records installed there, is half written: boot loader recovery needed. After such a cut, and every
few cuts, the same install is made again and must finish: the partitions then hold its records byte for
byte and its application greets. One line per cut, a summary by phase; exit status 0 only when no cut was
unsafe."""
import os
import random
import re
import shutil
import threading
import time
import zlib

import switch as S

# Kernel, rfs and application ballast sizes by road: XMODEM-1K over the emulated UART moves about
# 8 KiB/s, so what comes over the serial line is smaller.
SIZES = {"usb": (5 * S.MiB // 2, 10 * S.MiB, 3 * S.MiB // 2), "serial": (32 * S.KiB, 80 * S.KiB, 8 * S.KiB)}
ROADS = ("usb", "usb", "usb", "serial")  # a road drawn from these: one install in four over the serial line
COMPLETE_EVERY = 4  # the same install is made again after every fourth cut
TYPES = {"kernel": 0x03706774, "rfs": 0x04706774}
HDR3 = 0x48445233
PERCENT = re.compile(rb"(\d\d\d)%")
GREETING = re.compile(rb"application (\d+\.\d+\.\d+\.\d+) running")
DOWN = re.compile(rb"application (\d+\.\d+\.\d+\.\d+) running|Both image1 and image2 failed\.|Entering Rescue Mode\.")

# Where an install stands, by the last of these texts on the console.
PHASES = {
    "usb": [("mount", b"USB mounted and ready!"), ("kernel", b"Installing Kernel:"),
            ("rfs", b"Installing Root Filesystem:"), ("application", b"Installing Application:"),
            ("slot write", S.PROMPT), ("bookkeeping", b" updated succeeded"),
            ("reset", b"The system is going down"), ("after the reset", b"reboot: Restarting system")],
    "serial": [("install", b"Extracting images"), ("kernel", b"Installing Kernel:"),
               ("rfs", b"Installing Root Filesystem:"), ("application", b"Installing Application:"),
               ("slot write", S.PROMPT), ("bookkeeping", b" updated succeeded"),
               ("back at the menu", S.MENU)],
}

ORDER = ["install", "mount", "kernel", "rfs", "application", "slot write", "bookkeeping", "reset", "after the reset",
         "back at the menu"]


def be32(data, at):
    return int.from_bytes(data[at:at + 4], "big")


def record_fault(data, kind):
    """Why a boot loader that checks the record at offset 0 of a partition refuses it, or ""."""
    magic = be32(data, 8) & 0x7FFFFFFF
    length = be32(data, 4)
    if be32(data, 16) == HDR3:
        header, total = int.from_bytes(data[22:24], "big"), length + 16
    elif be32(data, 8) & 0x80000000:
        header = int.from_bytes(data[18:20], "big")
        total = header + length
    else:
        header, total = 16, 16 + length
    if magic != TYPES[kind] or header < 16 or total < header or total > len(data):
        return "no valid record header at offset 0"
    if zlib.crc32(data[4:total]) ^ 0xFFFFFFFF != be32(data, 0):
        return "its record header's CRC does not match"
    return ""


class Install:
    def __init__(self, version, path, records):
        self.version, self.path = version, path
        self.records = {"kernel": records[0], "rfs": records[1]}


class Soak:
    def __init__(self, seed):
        self.work = os.path.join(S.BUILD, "soak")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.state = os.path.join(self.work, "state")
        self.images = S.Images(os.path.join(self.work, "images"))
        self.log = os.path.join(self.work, "console.log")
        self.sw = S.Switch(self.state, self.log)
        self.rng = random.Random(seed)
        self.count = 0
        self.whole = set()                                # application versions installed whole
        self.records = {kind: set() for kind in TYPES}    # (length, digest) of the records installed whole
        self.window = {}                                  # seconds an install takes without a cut, by road

    def install(self, road):
        """A container of a new version for ROAD: kernel, rfs and application records, signed."""
        self.count += 1
        version = "4.0.0.%d" % self.count
        kernel_size, rfs_size, ballast = SIZES[road]
        kernel = self.images.blob("kernel-%s.bin" % version, kernel_size)
        rfs = self.images.blob("rfs-%s.bin" % version, rfs_size)
        path, records = S.app_container(self, version, ballast=ballast,
                                        records=[("kernel", version, kernel), ("rfs", version, rfs)])
        return Install(version, path, records)

    # --- the person's part of an install ---------------------------------------------------------

    def power_on(self, stick=None, usb=False, rescue=False):
        S.make_stick(self.state, {"TQL5520_Boot.img": stick} if stick else {})
        # The USB check only for installs from the stick: without one each start would wait 10 s for it.
        S.set_eeprom(self.state, S.EE_USB_ENABLE, bytes([S.USB_ON if usb else 0]))
        S.set_env(self.state, ["diagnostics=rescue"] if rescue else [])
        self.sw.power_on()

    def by_stick(self, inst, slot, started):
        self.power_on(inst.path, usb=True)
        self.sw.expect(b"USB mounted and ready!", S.BOOT + S.STEP)
        started()
        self.sw.expect(S.PROMPT, S.STEP * 3)
        self.sw.type("%d\r" % slot)
        self.sw.expect(b"Image%d updated succeeded" % slot, S.STEP * 3)
        self.sw.expect(b"installed from USB at ", S.STEP)
        self.sw.expect(b"reboot: Restarting system", S.STEP)  # the reset ends the install

    def by_serial(self, inst, slot, started, again=False):
        """AGAIN: the slot may hold this version already."""
        for tries in range(3, 0, -1):
            self.power_on(rescue=True)
            self.sw.expect(S.MENU, S.BOOT + S.STEP)
            self.sw.type("x")
            self.sw.expect(b"before initiating the download.", S.STEP)
            try:
                self.sw.send_xmodem(inst.path)
                break
            except S.Failure:
                # The emulated line loses bytes now and then, when the host is busy: the download is
                # made again from power-on, before the Enter that would install what came.
                self.pull_plug()
                if tries == 1:
                    raise
        self.sw.expect(b"Change the baud rate back to 9600 bps, hit the <ENTER> key", S.STEP)
        S.enter_until(self.sw, b"Extracting images")
        started()  # the image is in RAM, and the Enter begins the install
        self.sw.expect(S.PROMPT, S.STEP * 3)
        self.sw.type("%d\r" % slot)
        done = b"Image%d updated succeeded" % slot
        self.sw.expect(re.compile(done + (b"|Image%d has same version as existing image" % slot if again else b"")),
                       S.STEP * 3)
        self.sw.expect(S.MENU, S.STEP)  # the return to the menu ends the install

    def person(self, road):
        return self.by_stick if road == "usb" else self.by_serial

    def pull_plug(self):
        """The power cut: QEMU killed, and whoever waits on the console stops waiting."""
        self.sw.power_cut()
        with self.sw.lock:
            self.sw.eof = True
            self.sw.lock.notify_all()

    # --- what the host sees -------------------------------------------------------------------------

    def partitions(self, inst):
        """The kernel and rfs partitions that are half written, each with why."""
        half = []
        for kind in TYPES:
            offset, size = S.partition(kind)
            data = S.read_flash(self.state, offset, size)
            fault = record_fault(data, kind)
            record = inst.records[kind]
            if data[:len(record)] == record:
                self.records[kind].add((len(record), S.md5(record)))
            known = any(S.md5(data[:n]) == d for n, d in self.records[kind])
            if fault or not known:
                half.append("%s partition half written (%s)" % (kind, fault or "none of the records installed"))
        return half

    def held_whole(self, inst):
        """After an install that finished: each partition holds its record byte for byte."""
        for kind, record in inst.records.items():
            offset, _ = S.partition(kind)
            if S.read_flash(self.state, offset, len(record)) != record:
                return "the %s partition does not hold the %s record byte for byte" % (kind, inst.version)
        return ""

    def comes_up(self):
        """Powers on without the stick: the version whose application greets, or what went wrong."""
        self.power_on()
        try:
            m = self.sw.expect(DOWN, S.BOOT + S.STEP * 2)
        except S.Failure:
            return None, "no application within %d s" % (S.BOOT + S.STEP * 2)
        finally:
            self.pull_plug()
        if not m.group(1):
            return None, m.group(0).decode()
        return m.group(1).decode(), ""

    # --- installs, cut and whole --------------------------------------------------------------------

    def whole_install(self, road, inst, slot):
        """An install without a cut, which also measures the road's window."""
        start = []
        self.person(road)(inst, slot, lambda: start.append(time.monotonic()))
        self.window[road] = time.monotonic() - start[0]
        self.pull_plug()
        fault = self.held_whole(inst)
        if fault:
            raise S.Failure(fault)
        self.installed(inst)

    def installed(self, inst):
        self.whole.add(inst.version)
        for kind, record in inst.records.items():
            self.records[kind].add((len(record), S.md5(record)))

    def cut_install(self, road, inst, slot, moment):
        """The install with the power cut MOMENT seconds into it: the phase it fell in."""
        started = threading.Event()
        at = []
        failed = []

        def person():
            try:
                self.person(road)(inst, slot, lambda: (at.append(time.monotonic()), started.set()))
            except Exception as e:  # the cut ends what the person waits for; anything before it is noted
                failed.append((time.monotonic(), e))
                started.set()

        thread = threading.Thread(target=person, daemon=True)
        thread.start()
        started.wait(S.BOOT + S.STEP * 2)
        if not at:
            self.pull_plug()
            thread.join()
            raise S.Failure("the install never began: %s" % (failed[0][1] if failed else "time-out"))
        time.sleep(max(0.0, at[0] + moment - time.monotonic()))
        cut = time.monotonic()
        shown = self.sw.shown()
        self.pull_plug()
        thread.join()
        early = [e for t, e in failed if t < cut]
        if early:
            raise S.Failure("before the cut: %s" % early[0])
        return phase_of(road, shown)

    def complete(self, road, inst, slot):
        """The same install again, which must finish: "" or what went wrong."""
        if road == "serial":
            try:
                self.by_serial(inst, slot, lambda: None, again=True)
                self.sw.type("e")
                m = self.sw.expect(GREETING, S.STEP * 2)
            except S.Failure as e:
                self.pull_plug()
                return "the install over the serial line did not finish: %s" % str(e).split("\n")[0]
        else:
            self.power_on(inst.path, usb=True)
            wanted = re.compile(re.escape(S.PROMPT) + rb"|" + GREETING.pattern)
            try:
                for _ in range(4):  # an install that wrote flash resets the switch, and the stick asks again
                    m = self.sw.expect(wanted, S.BOOT + S.STEP * 3)
                    if m.group(0) != S.PROMPT:
                        break
                    self.sw.type("%d\r" % slot)
                else:
                    raise S.Failure("the stick's install asked for a slot at every start")
            except S.Failure as e:
                self.pull_plug()
                return "the install from the stick did not finish: %s" % str(e).split("\n")[0]
        self.pull_plug()
        if m.group(1).decode() != inst.version:
            return "application %s greets after it, not %s" % (m.group(1).decode(), inst.version)
        fault = self.held_whole(inst)
        if not fault:
            self.installed(inst)
        return fault


def phase_of(road, shown):
    """The phase an install had reached, from what the console showed, and the last percentage that
    the phase's write display showed ("" when none)."""
    phase, where = PHASES[road][0][0], -1
    for name, text in PHASES[road]:
        at = shown.rfind(text)
        if at > where:
            phase, where = name, at
    done = PERCENT.findall(shown, where)
    return phase, done[-1].decode() + "%" if done else ""


def run(cuts, seed):
    print("soak: %d cuts, seed %d (repeat with: scripts/target.sh soak %d %d)" % (cuts, seed, cuts, seed), flush=True)
    soak = Soak(seed)
    S.make_state(soak.state, usb_enable=S.USB_ON)
    begun = time.monotonic()
    rows = []
    try:
        # Both slots whole to begin with; the two installs measure the roads' windows.
        soak.whole_install("usb", soak.install("usb"), 1)
        soak.whole_install("serial", soak.install("serial"), 2)
        print("windows without a cut: from the stick %.1f s, over the serial line %.1f s"
              % (soak.window["usb"], soak.window["serial"]), flush=True)
        for n in range(1, cuts + 1):
            road = soak.rng.choice(ROADS)
            slot = soak.rng.choice((1, 2))
            moment = soak.rng.uniform(0, soak.window[road])
            inst = soak.install(road)
            phase, done = soak.cut_install(road, inst, slot, moment)
            half = soak.partitions(inst)
            version, trouble = soak.comes_up()
            if version and version not in soak.whole and version != inst.version:
                trouble = "application %s, never installed whole" % version
            if version == inst.version:
                soak.whole.add(version)
            if trouble:
                verdict, outcome = "UNSAFE", trouble
            else:
                verdict = "recovery" if half else "safe"
                outcome = "; ".join(half + ["application %s came up" % version])
            if half or n % COMPLETE_EVERY == 0:
                fault = soak.complete(road, inst, slot)
                outcome += "; the same install again: " + (fault or "finished, records byte for byte")
                if fault:
                    verdict = "UNSAFE"
            rows.append((phase, verdict))
            print("cut %3d  %-6s slot %d  %-9s at %5.2f s of %5.2f  %-21s %-8s %s"
                  % (n, road, slot, inst.version, moment, soak.window[road], (phase + " " + done).strip(), verdict,
                     outcome), flush=True)
    except (S.Failure, OSError) as e:
        soak.pull_plug()
        print("soak: %s\n(console log: %s)" % (e, soak.log), flush=True)
        return 1
    summarize(rows, time.monotonic() - begun)
    return 1 if any(v == "UNSAFE" for _, v in rows) else 0


def summarize(rows, seconds):
    print("\n%-18s %5s %5s %9s %7s" % ("phase", "cuts", "safe", "recovery", "unsafe"))
    for name in ORDER:
        verdicts = [v for p, v in rows if p == name]
        if verdicts:
            print("%-18s %5d %5d %9d %7d" % (name, len(verdicts), verdicts.count("safe"), verdicts.count("recovery"),
                                            verdicts.count("UNSAFE")))
    verdicts = [v for _, v in rows]
    print("%d cuts: %d safe, %d boot loader recovery needed, %d unsafe; %.0f s, %.1f s a cut"
          % (len(rows), verdicts.count("safe"), verdicts.count("recovery"), verdicts.count("UNSAFE"), seconds,
             seconds / max(1, len(rows))), flush=True)


def main(args):
    cuts = int(args[0]) if args else 10
    seed = int(args[1]) if len(args) > 1 else random.SystemRandom().randrange(1, 100000)
    return run(cuts, seed)
