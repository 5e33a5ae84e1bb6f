"""The emulated switch's console-line scenarios: stray signal bytes at the menu and during a flash write,
XMODEM downloads through a noisy line and one that ends early, and a USB stick pulled during an install.
switch.py registers them (register) and lends them its helpers."""
import os
import random
import re
import select
import subprocess
import time

H = None  # the harness module (switch.py), set by register

KiB, MiB = 1024, 1024 * 1024
QUIT, SUSPEND, INTERRUPT = b"\x1c", b"\x1a", b"\x03"
VERSIONS = b"Installed images versions: "
BACK_TO_9600 = b"Change the baud rate back to 9600 bps, hit the <ENTER> key"
BAD_CRC = re.compile(rb"Installing Application: Bad crc for APPLICATION: 0x[0-9a-f]+, voiding download")
STX, EOT, BLOCK = 0x02, 0x04, 3 + 1024 + 2  # an XMODEM-1K block: STX, number, its complement, data, CRC-16


class Noise:
    """A line that garbles or drops about one byte in EVERY, each way with its own seeded dice."""

    def __init__(self, seed, every):
        self.every = every
        self.dice = {way: random.Random("%s %s" % (seed, way)) for way in ("to switch", "to sender")}
        self.garbled = {way: 0 for way in self.dice}
        self.dropped = {way: 0 for way in self.dice}

    def carry(self, data, way):
        dice = self.dice[way]
        out = bytearray()
        for b in data:
            if dice.random() * self.every < 1:
                if dice.random() < 0.5:
                    self.dropped[way] += 1
                    continue
                b ^= dice.randrange(1, 256)
                self.garbled[way] += 1
            out.append(b)
        return bytes(out)

    def summary(self):
        return ", ".join("%s %d garbled, %d dropped" % (way, self.garbled[way], self.dropped[way]) for way in self.dice)


def relay_xmodem(sw, path, noise=None, mangle=None, linger=5.0, timeout=900):
    """Sends PATH with lrzsz's sx -k through the console line, as Switch.send_xmodem does, with NOISE on
    the line and MANGLE(offset, byte) applied to the sender's bytes. Once the switch has left the transfer
    (it asks for the baud rate back), the sender still gets LINGER seconds, as a terminal program that has
    not noticed goes on sending, and is then stopped, as the person would stop it. sx's exit status, or
    None when it was stopped."""
    for _ in range(10):
        sw.type("\r")
        try:
            m = sw.expect(re.compile(b"[C\x15]"), 2, after=False)
            break
        except H.Failure:
            continue
    else:
        raise H.Failure("the receiver never asked for a block")
    sx = subprocess.Popen(["sx", "-k", "-q", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, bufsize=0)
    with sw.lock:
        first = sw.out[m.start():]
        sw.seen = start = len(sw.out)

    def to_sx(data):
        try:
            sx.stdin.write(noise.carry(data, "to sender") if noise else data)
        except OSError:
            pass
    sw.sink = to_sx
    to_sx(first)
    sent = 0
    deadline = time.monotonic() + timeout
    stop_at = None
    try:
        while True:
            now = time.monotonic()
            if stop_at is None:
                with sw.lock:
                    if BACK_TO_9600 in sw.out[start:]:
                        stop_at = now + linger
            elif now >= stop_at:
                break
            if now >= deadline:
                raise H.Failure("the XMODEM transfer did not end within %d s" % timeout)
            if not select.select([sx.stdout], [], [], 0.2)[0]:
                continue
            data = os.read(sx.stdout.fileno(), 4096)
            if not data:
                break
            if mangle:
                data = bytes(mangle(sent + i, b) for i, b in enumerate(data))
            sent += len(data)
            if noise:
                data = noise.carry(data, "to switch")
            sw.proc.stdin.write(data)
            sw.proc.stdin.flush()
    finally:
        sw.sink = None
        if sx.poll() is None:
            sx.kill()
            sx.wait()
            return None
    return sx.wait()


def scenario_stray_bytes_at_menu(t):
    """At the rescue menu, the quit byte and the suspend byte change nothing: the menu answers the next key;
    the interrupt key still asks again."""
    H.make_state(t.state, env=["diagnostics=rescue"])
    sw = t.switch()
    sw.power_on()
    sw.expect(H.MENU, H.BOOT)
    for stray in (QUIT, SUSPEND, QUIT + SUSPEND + QUIT):
        sw.type(stray)
        time.sleep(0.5)
        sw.type("v")
        sw.expect(VERSIONS, H.STEP)
        sw.expect(H.MENU, H.STEP)
    sw.type(INTERRUPT)
    sw.expect(H.MENU, H.STEP)
    sw.type("v")
    sw.expect(VERSIONS, H.STEP)
    sw.expect(H.MENU, H.STEP)
    sw.never(b"unknown option")


def scenario_stray_bytes_in_flash_write(t):
    """The quit and suspend bytes once the kernel partition's bytes start changing: the install goes on, the
    partition holds the new record, the application is installed."""
    H.make_state(t.state, usb_enable=H.USB_ON)
    container, records = H.app_container(t, "1.0.0.1", records=[("kernel", "1.0.0.4", H.UPDATE["kernel"])])
    H.make_stick(t.state, {"TQL5520_Boot.img": container})
    offset, size = H.partition("kernel")
    factory = H.read_flash(t.state, offset, size)
    sw = t.switch()
    sw.power_on()
    H.first_boot(sw)
    sw.expect(b"Installing Kernel:  Image signature verified.", H.STEP * 3)
    H.wait_for_mix(t.state, "kernel", factory[:len(records[0])], records[0])
    sw.type(QUIT)
    time.sleep(0.3)
    sw.type(SUSPEND)
    sw.expect(b"Installing Application:  Image signature verified. " + H.PROMPT, H.STEP * 5)
    sw.type("1\r")
    sw.expect(b"Image1 updated succeeded", H.STEP * 3)
    sw.expect(b"installed from USB at ", H.STEP)
    H.first_boot(sw)
    sw.power_cut()
    held = H.read_flash(t.state, offset, size)
    if held[:len(records[0])] != records[0] or held[len(records[0]):] != factory[len(records[0]):]:
        raise H.Failure("the kernel partition does not hold the kernel record over what was there")
    if t.shell_digest("/user/images/image1") != H.md5(records[1]):
        raise H.Failure("slot 1 does not hold the application record")


def download_attempt(sw, container, noise):
    """One XMODEM download from the rescue menu's prompt: True when the switch installed it into slot 1,
    False when the download failed and the menu came back."""
    sw.type("x")
    sw.expect(b"before initiating the download.", H.STEP)
    relay_xmodem(sw, container, noise=noise)
    sw.expect(BACK_TO_9600, H.STEP)
    answer = H.enter_until(sw, re.compile(re.escape(H.PROMPT) + b"|" + re.escape(H.MENU)))
    if answer.group(0) != H.PROMPT:
        return False
    sw.type("1\r")
    sw.expect(b"Image1 updated succeeded", H.STEP * 2)
    sw.expect(b"Updating install log. File image installed from xmodem at ", H.STEP)
    return True


def scenario_xmodem_noisy_line(t):
    """XMODEM-1K downloads through a line that garbles or drops about one byte in 2000, each way: a download
    the receiver gives up on or that ends early fails with the program's message and the menu comes back;
    downloads are tried again until one is installed, and slot 1 then holds exactly the record sent."""
    H.make_state(t.state, env=["diagnostics=rescue"])
    container, records = H.app_container(t, "2.0.0.7", ballast=96 * KiB)
    noise = Noise("scenario_xmodem_noisy_line", 2000)
    sw = t.switch()
    sw.power_on()
    sw.expect(H.MENU, H.BOOT)
    start = time.monotonic()
    for attempt in range(1, 11):
        if download_attempt(sw, container, noise):
            break
    else:
        raise H.Failure("no download was installed in %d attempts" % attempt)
    t.figure("downloads of %d bytes until one was installed" % os.path.getsize(container),
             "%d in %.0f s (%s)" % (attempt, time.monotonic() - start, noise.summary()))
    sw.expect(H.MENU, H.STEP)
    sw.never(b"unknown option")
    sw.power_cut()
    if t.shell_digest("/user/images/image1") != H.md5(records[0]):
        raise H.Failure("slot 1 does not hold the record sent")


def scenario_xmodem_ends_early(t):
    """An XMODEM-1K download whose third block's STX arrives as EOT: the receiver ends with two blocks and
    the sender goes on sending; its bytes are dropped, the short image fails its CRC, nothing is written, and
    the menu answers."""
    H.make_state(t.state, usb_enable=H.USB_ON)
    sw = t.switch()
    old, old_records = H.app_container(t, "1.0.0.1")
    H.install_from_stick(t, sw, old, 1)
    H.make_stick(t.state, {})
    H.set_env(t.state, ["diagnostics=rescue"])
    before = t.shell_listing()
    eeprom_before = H.eeprom(t.state)
    new, _ = H.app_container(t, "2.0.0.1", ballast=16 * KiB)

    def garble_third_stx(offset, byte):
        if offset == 2 * BLOCK:
            if byte != STX:
                raise H.Failure("the sender's third block does not start at byte %d" % offset)
            return EOT
        return byte
    sw.power_on()
    sw.expect(H.MENU, H.BOOT)
    sw.type("x")
    sw.expect(b"before initiating the download.", H.STEP)
    relay_xmodem(sw, new, mangle=garble_third_stx, linger=8)
    H.enter_until(sw, BAD_CRC)
    sw.expect(H.MENU, H.STEP)
    sw.type("v")
    sw.expect(b"\tOS image 1  : 1.0.0.1", H.STEP)
    sw.expect(H.MENU, H.STEP)
    sw.never(b"unknown option")
    sw.power_cut()
    if H.eeprom(t.state) != eeprom_before:
        raise H.Failure("the EEPROM changed")
    after = t.shell_listing()
    if after != before:
        raise H.Failure("/user changed:\n%s\n---\n%s" % (before, after))


def scenario_stick_pulled(t):
    """The USB stick pulled while the kernel partition is written: nothing whole is lost (the installed
    application boots, the partition holds a whole record); the stick put back, the install finishes."""
    H.make_state(t.state, usb_enable=H.USB_ON)
    sw = t.switch()
    old, old_records = H.app_container(t, "1.0.0.1")
    H.install_from_stick(t, sw, old, 1)
    container, records = H.app_container(t, "1.0.0.5", ballast=1 * MiB,
                                         records=[("kernel", "1.0.0.5", H.UPDATE["kernel"])])
    H.make_stick(t.state, {"TQL5520_Boot.img": container})
    offset = H.partition("kernel")[0]
    factory = H.read_flash(t.state, offset, len(records[0]))
    sw.power_on()
    H.first_boot(sw)
    sw.expect(b"Installing Kernel:  Image signature verified.", H.STEP * 3)
    H.wait_for_mix(t.state, "kernel", factory, records[0])
    sw.monitor("device_del usbstick")
    held = H.read_flash(t.state, offset, len(records[0]))
    t.figure("kernel partition when the stick was pulled", "%d of %d bytes as in the new record"
             % (sum(a == b for a, b in zip(held, records[0])), len(records[0])))
    sw.expect(H.greeting("1.0.0.1").encode(), H.STEP * 5)
    held = H.read_flash(t.state, offset, len(records[0]))
    if held not in (records[0], factory):
        raise H.Failure("the kernel partition holds part of a record")

    # The stick back in, and a reset from the application's shell: the install runs again and finishes.
    sw.monitor("drive_add 0 if=none,id=stick-again,file=%s,format=raw" % os.path.join(t.state, "usb.img"))
    sw.monitor("device_add usb-storage,bus=ohci.0,drive=stick-again,id=usbstick-again")
    sw.type("reboot\r")
    H.first_boot(sw)
    H.answer_until_running(sw, "1.0.0.5", "1\r")
    sw.power_cut()
    if H.read_flash(t.state, offset, len(records[0])) != records[0]:
        raise H.Failure("the kernel partition does not hold the new record")
    if t.shell_digest("/user/images/image1") != H.md5(records[1]):
        raise H.Failure("slot 1 does not hold the new application record")


def register(harness, first):
    """The scenarios, numbered from FIRST, with HARNESS (switch.py) as their helpers."""
    global H
    H = harness
    scenarios = [
        ("stray quit and suspend bytes at the menu", scenario_stray_bytes_at_menu),
        ("stray bytes during a kernel partition write", scenario_stray_bytes_in_flash_write),
        ("XMODEM-1K through a noisy line", scenario_xmodem_noisy_line),
        ("XMODEM-1K that ends early", scenario_xmodem_ends_early),
        ("USB stick pulled during an install", scenario_stick_pulled),
    ]
    return [(first + i, name, body) for i, (name, body) in enumerate(scenarios)]
