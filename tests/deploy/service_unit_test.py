#!/usr/bin/python3
"""The server's systemd unit against what the server does.

Usage: service_unit_test.py UNIT ENVIRONMENT_FILE POSTINST

The server writes its data folder, its library folder (uploads land there,
publishing replaces documents there) and its log folder. Under
ProtectSystem=strict only the unit's state, logs and read-write paths stay
writable, so each of those folders must fall under one of them and under no
read-only path. The sandboxing stays: systemd's own exposure score of the
unit (systemd-analyze security) must not rise above SANDBOX_EXPOSURE. The
checks run on the unit itself and on near-copies that each carry one fault,
which they must refuse."""
import os
import re
import shlex
import subprocess
import sys
import tempfile

SANDBOX_EXPOSURE = 1.5
KEPT = ["ProtectSystem=strict", "NoNewPrivileges=yes", "ProtectHome=yes", "PrivateTmp=yes",
        "CapabilityBoundingSet=", "SystemCallFilter=@system-service"]


def service_lines(text):
    """The [Service] section's assignments, continuation lines joined."""
    text = re.sub(r"\\\n\s*", " ", text)
    section, lines = None, []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line:
            lines.append(line)
    return lines


def environment(lines, env_file_text):
    values = {}
    for line in lines:
        key, _, value = line.partition("=")
        if key == "Environment":
            for word in shlex.split(value):
                name, _, val = word.partition("=")
                values[name] = val
    for line in env_file_text.splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            name, _, val = line.partition("=")
            values[name] = " ".join(shlex.split(val))
    return values


def expand(command, values):
    command = re.sub(r"\$\{(\w+)\}", lambda m: values.get(m.group(1), ""), command)
    return " ".join(values.get(word[1:], "") if word.startswith("$") else word for word in command.split())


def under(path, folder):
    path, folder = os.path.normpath(path), os.path.normpath(folder)
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def faults(unit_text, env_file_text, postinst_text):
    lines = service_lines(unit_text)
    settings = {}
    for line in lines:
        key, _, value = line.partition("=")
        settings.setdefault(key, []).append(value)
    found = []
    for kept in KEPT:
        if kept not in lines:
            found.append(f"the sandboxing lost {kept}")
    user = settings.get("User", [""])[-1]
    if not user or user == "root":
        found.append("the service has no system user of its own")
    elif f" {user}" not in postinst_text or "adduser --system" not in postinst_text:
        found.append(f"no package script makes the system user {user}")
    words = expand(settings.get("ExecStart", [""])[-1], environment(lines, env_file_text)).split()
    if not words or words[0] != "/usr/bin/oxle-library-server":
        found.append("ExecStart does not start /usr/bin/oxle-library-server")
    option = {words[i]: words[i + 1] for i in range(1, len(words) - 1) if words[i].startswith("--")}
    writable = ["/var/lib/" + d for v in settings.get("StateDirectory", []) for d in v.split()]
    writable += ["/var/log/" + d for v in settings.get("LogsDirectory", []) for d in v.split()]
    writable += [p.lstrip("-") for v in settings.get("ReadWritePaths", []) for p in v.split()]
    read_only = [p.lstrip("-") for v in settings.get("ReadOnlyPaths", []) for p in v.split()]
    data = option.get("--data")
    folders = {"data": data, "library": option.get("--library", data and data + "/library"),
               "log": option.get("--log") and os.path.dirname(option["--log"])}
    for name, folder in folders.items():
        if not folder:
            found.append(f"no {name} folder in ExecStart")
        elif not any(under(folder, w) for w in writable) or any(under(folder, r) for r in read_only):
            found.append(f"the {name} folder {folder} is read-only under the sandbox")
    with tempfile.TemporaryDirectory() as folder:
        unit = os.path.join(folder, "oxle-library-server.service")
        with open(unit, "w", encoding="utf-8") as out:
            out.write(unit_text)
        report = subprocess.run(["systemd-analyze", "security", "--offline=true", unit],
                                capture_output=True, text=True, timeout=60)
        level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", report.stdout)
        if not level:
            found.append("systemd-analyze gave no exposure level: " + report.stderr.strip()[:300])
        elif float(level.group(1)) > SANDBOX_EXPOSURE:
            found.append(f"the exposure rose to {level.group(1)}")
    return found


def main():
    if subprocess.run(["sh", "-c", "command -v systemd-analyze"], capture_output=True).returncode != 0:
        print("service unit: skipped, systemd-analyze is not installed (scripts/setup.sh package)")
        return 77
    unit, env_file, postinst = (open(p, encoding="utf-8").read() for p in sys.argv[1:4])
    failed = 0
    shipped = faults(unit, env_file, postinst)
    for fault in shipped:
        print(f"FAIL shipped unit: {fault}")
    failed += bool(shipped)
    # Near-copies, one fault each, that the checks must refuse.
    copies = [
        ("read-only library", unit.replace("ReadWritePaths=-/srv/oxle-library",
                                           "ReadOnlyPaths=/var/lib/oxle-library/library"), env_file),
        ("library outside the writable paths", unit, env_file.replace(
            "OXLE_LIBRARY=/var/lib/oxle-library/library", "OXLE_LIBRARY=/opt/oxle-library")),
        ("sandbox loosened", unit.replace("ProtectSystem=strict", "ProtectSystem=full")
                                 .replace("MemoryDenyWriteExecute=yes\n", ""), env_file),
        ("root user", unit.replace("User=oxle-library\n", ""), env_file),
        ("no state folder", unit.replace("StateDirectory=oxle-library\n", ""), env_file),
    ]
    for name, copy, copy_env in copies:
        if copy == unit and copy_env == env_file:
            print(f"FAIL near-copy '{name}' did not change the unit: the test is out of date")
            failed += 1
        elif not faults(copy, copy_env, postinst):
            print(f"FAIL near-copy '{name}' was not refused")
            failed += 1
    print("service unit: " + ("ok" if not failed else f"{failed} failure(s)"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
