"""Checks the tables of a built MSI (msiinfo export) against its WiX source.

wixl drops what it does not know without a word (a custom action that runs a program from a
Directory, say) and places actions scheduled After= at the end of the sequence, so the package
is read back: every custom action of the source must be in the CustomAction table and in the
sequence with its condition, the deferred ones elevated and in their part of the sequence, the
rollback actions (which wixl writes as plain deferred ones, build-msi.sh marking them) before
what they undo, the earlier version removed inside the transaction and another build of this
version replaced, and the service, its registry values, the launch conditions and the entry in
the list of installed programs as the installation needs them.

python3 tests/windows/check-msi-tables.py PACKAGE.msi SOURCE.wxs; prints each failure, exits 1 on any.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

WIX = "{http://schemas.microsoft.com/wix/2006/wi}"
RESULT_IGNORED, ROLLBACK, COMMIT, DEFERRED, NO_IMPERSONATE = 0x40, 0x100, 0x200, 0x400, 0x800
VERSION_MIN_INCLUSIVE, VERSION_MAX_INCLUSIVE, ONLY_DETECT = 0x100, 0x200, 0x2
# Each rollback action and the actions whose changes it undoes: it must come before all of them
# in the script, so that it is in the rollback script whenever one of them ran.
UNDOES = {
    "RestoreDataFolderAcl": ["DataFolderOwner", "DataFolderReset", "DataFolderAcl"],
    "RestoreConfig": ["WriteGivenConfig", "WriteShippedConfig"],
    "RemoveAddedFirewallRule": ["FirewallRule"],
    "RestoreFirewallRulePort": ["FirewallRulePort"],
}
# The steps after the service is started: its wait for RUNNING, the tests' failing step, the
# commit that forgets the rollback's copies.
AFTER_START = ["WaitForService", "TestFailLast", "ForgetRollbackState"]
# The shared checks' entry points in kestrin-setup.dll, run as the immediate actions of these names.
CHECKS = ["CheckPort", "CheckFirewallProfile", "CheckInstallFolder", "CheckPortFree"]
# Where the list of installed programs gets what it shows, and the installation its log.
ARP = {"ARPNOMODIFY": "1", "ARPNOREPAIR": "1", "MsiLogging": "voicewarmupx"}
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def table(package, name):
    """The rows of a table, as dicts from column name to text (msiinfo's idt form)."""
    # msiinfo writes a table's streams (Binary, Icon) into a folder of the current one: a
    # folder of its own keeps them out of the caller's.
    with tempfile.TemporaryDirectory() as streams:
        text = subprocess.run(["msiinfo", "export", os.path.abspath(package), name], check=True,
                              capture_output=True, text=True, cwd=streams).stdout
    lines = text.split("\r\n") if "\r\n" in text else text.split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def serviceSid(name):
    """A service's SID, as Windows derives it: S-1-5-80 and the SHA-1 of its upper-case name."""
    digest = hashlib.sha1(name.upper().encode("utf-16-le")).digest()
    return "S-1-5-80-" + "-".join(str(part) for part in struct.unpack("<5I", digest))


def main(package, source):
    wix = ElementTree.parse(source).getroot()
    actions = {row["Action"]: row for row in table(package, "CustomAction")}
    sequence = {row["Action"]: row for row in table(package, "InstallExecuteSequence")}
    position = {name: int(row["Sequence"]) for name, row in sequence.items()}

    # Every action of the source, as it was written.
    for action in wix.iter(WIX + "CustomAction"):
        name = action.get("Id")
        row = actions.get(name)
        check(row is not None, f"CustomAction {name} is missing from the package")
        if row is None:
            continue
        kind = int(row["Type"])
        if action.get("Execute") in ("deferred", "rollback", "commit"):
            check(kind & DEFERRED and kind & NO_IMPERSONATE,
                  f"{name}: type {kind} is not deferred and run as SYSTEM")
            check(row["Source"] in ("ICACLS", "SC", "CMD", "NETSH"),
                  f"{name}: runs the program in property {row['Source']!r}")
            check(row["Target"] == action.get("ExeCommand"), f"{name}: command line {row['Target']!r}")
        elif action.get("DllEntry"):
            check(row["Source"] == action.get("BinaryKey") and row["Target"] == action.get("DllEntry") and
                  kind & 0x3F == 1 and not kind & RESULT_IGNORED, f"{name}: not a checked call of {action.get('DllEntry')}: {row}")
        else:
            check(row["Target"] == action.get("Value"), f"{name}: value {row['Target']!r}")
    scheduled = list(wix.iter(WIX + "InstallExecuteSequence"))[0]
    for entry in scheduled:
        if not isinstance(entry.tag, str) or not entry.tag.startswith(WIX):
            continue
        name = entry.get("Action") or entry.tag[len(WIX):]
        row = sequence.get(name)
        check(row is not None, f"{name} is missing from InstallExecuteSequence")
        if row is None:
            continue
        check(row["Sequence"] == entry.get("Sequence"), f"{name}: sequence {row['Sequence']}")
        check(row["Condition"] == (entry.text or "").strip(), f"{name}: condition {row['Condition']!r}")

    # The deferred actions in their part of the script: the folders' ACLs and the configuration
    # before the files are copied, the service's settings and the rule between its creation and
    # its start, the wait for it after its start, the removal of the rule once the service is
    # deleted; the rollback actions before what they undo. The earlier version goes before any.
    def between(name, first, last):
        return position.get(first, 0) < position.get(name, -1) < position.get(last, 0)

    for name, row in actions.items():
        kind = int(row["Type"])
        if not kind & DEFERRED:
            continue
        check(between(name, "InstallInitialize", "InstallFinalize"), f"{name} is outside the script")
        condition = sequence.get(name, {}).get("Condition", "")
        if condition.startswith("REMOVE"):
            check(between(name, "DeleteServices", "InstallFinalize"), f"{name} runs before the service is deleted")
            check("NOT UPGRADINGPRODUCTCODE" in condition, f"{name} also runs when an upgrade removes the earlier version")
        elif name in AFTER_START:
            check(between(name, "StartServices", "InstallFinalize"), f"{name} is not between StartServices and InstallFinalize")
        elif row["Source"] == "SC" or "NT SERVICE" in row["Target"] or "advfirewall" in row["Target"]:
            check(between(name, "InstallServices", "StartServices"), f"{name} is not between InstallServices and StartServices")
        else:
            check(between(name, "CreateFolders", "InstallFiles"), f"{name} is not between CreateFolders and InstallFiles")
        if "advfirewall" in row["Target"] and not condition.startswith("REMOVE"):
            check('FIREWALL<>"0"' in condition, f"{name} runs with FIREWALL=0: {condition!r}")
        # A service setting that does not take fails the installation (sc exits with the error).
        if row["Source"] == "SC" or name == "WaitForService":
            check(not kind & RESULT_IGNORED, f"{name}: its result is ignored (type {kind})")
        if kind & ROLLBACK:
            check(name in UNDOES, f"{name}: a rollback action this check does not know")
    for name, undone in UNDOES.items():
        kind = int(actions.get(name, {}).get("Type", 0))
        check(kind & ROLLBACK and kind & DEFERRED and not kind & COMMIT, f"{name}: type {kind} is not a rollback action")
        for action in undone:
            check(position.get(name, 1 << 30) < position.get(action, -1), f"{name} is not before {action}, which it undoes")
    check(int(actions.get("ForgetRollbackState", {}).get("Type", 0)) & COMMIT, "ForgetRollbackState is not a commit action")
    check(sequence.get("RestoreConfig", {}).get("Condition") == 'NOT (REMOVE~="ALL")' and
          position.get("SaveConfig", 1 << 30) < position.get("RestoreConfig", -1),
          "RestoreConfig is not scheduled after SaveConfig on every installation")
    for name, undone in (("RemoveAddedFirewallRule", "FirewallRule"), ("RestoreFirewallRulePort", "FirewallRulePort")):
        check(sequence.get(name, {}).get("Condition") == sequence.get(undone, {}).get("Condition"),
              f"{name} is not scheduled whenever {undone} is")
    sid = serviceSid("kestrin-daemon")
    check(sid in actions.get("RestoreDataFolderAcl", {}).get("Target", ""), f"RestoreDataFolderAcl does not grant to {sid}")
    # The tests' failing step is the last of the script, only when asked for.
    last = max((position[name] for name, row in actions.items()
                if int(row["Type"]) & DEFERRED and not int(row["Type"]) & (ROLLBACK | COMMIT) and name in position), default=0)
    check(position.get("TestFailLast") == last and "KESTRIN_TEST_FAIL_LAST" in sequence.get("TestFailLast", {}).get("Condition", ""),
          "TestFailLast is not the last deferred action, run only with KESTRIN_TEST_FAIL_LAST")
    # The earlier version goes inside the transaction, before anything of this one is done.
    first_deferred = min((position[name] for name, row in actions.items()
                          if int(row["Type"]) & DEFERRED and name in position), default=0)
    check(position.get("InstallInitialize", 0) < position.get("RemoveExistingProducts", -1) < first_deferred and
          position["RemoveExistingProducts"] < position.get("StopServices", 0),
          "RemoveExistingProducts is not right after InstallInitialize")

    # The shared checks: before anything is stopped or written (the earlier version's removal
    # included), and before the values the command lines take are set from what they checked.
    binaries = [row["Name"] for row in table(package, "Binary")]
    for name in CHECKS:
        row = actions.get(name, {})
        check(row.get("Source") in binaries and row.get("Target") == name, f"{name}: not the DLL's entry point: {row}")
        check(position.get("CostFinalize", 0) < position.get(name, 1 << 30) < position.get("SetIcacls", 0) and
              position.get(name, 1 << 30) < position.get("InstallInitialize", 0), f"{name} is not run before the installation starts")
    check(position.get("CheckPort", 1 << 30) < position.get("CheckPortFree", -1), "CheckPortFree runs before CheckPort")

    # Earlier versions and other builds of this one are removed; a later one is only detected.
    properties = {row["Property"]: row["Value"] for row in table(package, "Property")}
    version = properties.get("ProductVersion")
    upgrades = {row["ActionProperty"]: row for row in table(package, "Upgrade")}
    older = upgrades.get("WIX_UPGRADE_DETECTED", {})
    check(older.get("VersionMin") == "" and older.get("VersionMax") == version and
          int(older.get("Attributes", 0)) & VERSION_MAX_INCLUSIVE and not int(older.get("Attributes", 0)) & ONLY_DETECT,
          f"Upgrade: earlier versions and this one are not all removed: {older}")
    newer = upgrades.get("WIX_DOWNGRADE_DETECTED", {})
    check(newer.get("VersionMin") == version and newer.get("VersionMax") == "" and
          int(newer.get("Attributes", 0)) & ONLY_DETECT and not int(newer.get("Attributes", 0)) & VERSION_MIN_INCLUSIVE,
          f"Upgrade: later versions are not only detected: {newer}")

    services = table(package, "ServiceInstall")
    check([(s["Name"], s["StartType"], s["StartName"], s["ServiceType"]) for s in services] ==
          [("kestrin-daemon", "2", "NT SERVICE\\kestrin-daemon", "16")], f"ServiceInstall: {services}")
    # 162: stopped at install and at removal, deleted at removal, each waited for; 1: started at
    # install, without the wait (WaitForService waits longer).
    controls = table(package, "ServiceControl")
    check(sorted((c["Name"], c["Event"], c["Wait"]) for c in controls) ==
          [("kestrin-daemon", "1", "0"), ("kestrin-daemon", "162", "1")], f"ServiceControl: {controls}")
    registry = {(r["Key"].rstrip("\\"), r["Name"]): r["Value"] for r in table(package, "Registry")}
    services_key = "SYSTEM\\CurrentControlSet\\Services\\"
    check(registry.get((services_key + "kestrin-daemon\\Parameters", "DataFolder")) == "[DATAFOLDER_PATH]",
          f"Registry: no DataFolder in the Parameters key: {registry}")
    source_key = services_key + "EventLog\\Application\\Kestrin daemon"
    check(registry.get((source_key, "EventMessageFile")) == "[#ProgramFile]" and
          registry.get((source_key, "TypesSupported")) == "#7", f"Registry: the event source: {registry}")
    conditions = " ".join(row["Condition"] for row in table(package, "LaunchCondition"))
    # No condition compares PORT as a number: a condition's integers end at 32767.
    check('REMOTEIP >< "&"' in conditions and 'FIREWALL = "0" OR FIREWALL = "1"' in conditions and "PORT" not in conditions,
          f"LaunchCondition: {conditions!r}")
    secure = properties.get("SecureCustomProperties", "")
    check({"PORT", "REMOTEIP", "FIREWALL", "FIREWALLPROFILE", "INSTALLFOLDER"} <= set(secure.split(";")) and
          "KESTRIN_TEST_FAIL_LAST" not in secure, f"SecureCustomProperties: {secure!r}")

    # The entry in the list of installed programs: the links, the contact, the icon.
    for name, value in ARP.items():
        check(properties.get(name) == value, f"Property {name}: {properties.get(name)!r}")
    check(properties.get("ARPURLINFOABOUT", "").startswith("http") and
          properties.get("ARPHELPLINK") == properties.get("ARPURLINFOABOUT") and
          properties.get("ARPCONTACT") == properties.get("Manufacturer"),
          f"the links and the contact: {[properties.get(n) for n in ('ARPURLINFOABOUT', 'ARPHELPLINK', 'ARPCONTACT')]}")
    icons = [row["Name"] for row in table(package, "Icon")]
    check(properties.get("ARPPRODUCTICON") in icons, f"ARPPRODUCTICON {properties.get('ARPPRODUCTICON')!r}, icons {icons}")
    check(properties.get("FIREWALL") == "1", f"FIREWALL's default: {properties.get('FIREWALL')!r}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
