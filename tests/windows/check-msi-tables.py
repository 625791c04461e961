"""Checks the tables of a built MSI (msiinfo export) against its WiX source.

wixl drops what it does not know without a word (a custom action that runs a program from a
Directory, say) and places actions scheduled After= at the end of the sequence, so the package
is read back: every custom action of the source must be in the CustomAction table and in the
sequence with its condition, the deferred ones elevated and in their part of the sequence, and
the service, its registry values and the launch conditions as the installation needs them.

python3 tests/windows/check-msi-tables.py PACKAGE.msi SOURCE.wxs; prints each failure, exits 1 on any.
"""
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

WIX = "{http://schemas.microsoft.com/wix/2006/wi}"
DEFERRED, NO_IMPERSONATE = 0x400, 0x800
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def table(package, name):
    """The rows of a table, as dicts from column name to text (msiinfo's idt form)."""
    text = subprocess.run(["msiinfo", "export", package, name], check=True, capture_output=True,
                          text=True).stdout
    lines = text.split("\r\n") if "\r\n" in text else text.split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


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
        if action.get("Execute") == "deferred":
            check(kind & DEFERRED and kind & NO_IMPERSONATE,
                  f"{name}: type {kind} is not deferred and run as SYSTEM")
            check(row["Source"] in ("ICACLS", "SC", "CMD", "NETSH"),
                  f"{name}: runs the program in property {row['Source']!r}")
            check(row["Target"] == action.get("ExeCommand"), f"{name}: command line {row['Target']!r}")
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
    # before the files are copied, the service's settings between its creation and its start,
    # the removal of the rule once the service is deleted. The earlier version goes before any.
    def between(name, first, last):
        return position.get(first, 0) < position.get(name, -1) < position.get(last, 0)

    for name, row in actions.items():
        if not int(row["Type"]) & DEFERRED:
            continue
        check(between(name, "InstallInitialize", "InstallFinalize"), f"{name} is outside the script")
        condition = sequence.get(name, {}).get("Condition", "")
        if condition.startswith("REMOVE"):
            check(between(name, "DeleteServices", "InstallFinalize"), f"{name} runs before the service is deleted")
            check("NOT UPGRADINGPRODUCTCODE" in condition, f"{name} also runs when an upgrade removes the earlier version")
        elif row["Source"] == "SC" or "NT SERVICE" in row["Target"] or row["Action"].startswith("Firewall"):
            check(between(name, "InstallServices", "StartServices"), f"{name} is not between InstallServices and StartServices")
        else:
            check(between(name, "CreateFolders", "InstallFiles"), f"{name} is not between CreateFolders and InstallFiles")
    check(between("RemoveExistingProducts", "InstallValidate", "InstallInitialize"),
          "RemoveExistingProducts is not right after InstallValidate")

    services = table(package, "ServiceInstall")
    check([(s["Name"], s["StartType"], s["StartName"], s["ServiceType"]) for s in services] ==
          [("kestrin-daemon", "2", "NT SERVICE\\kestrin-daemon", "16")], f"ServiceInstall: {services}")
    # 163: started at install; stopped at install and at removal; deleted at removal.
    controls = table(package, "ServiceControl")
    check([(c["Name"], c["Event"], c["Wait"]) for c in controls] == [("kestrin-daemon", "163", "1")],
          f"ServiceControl: {controls}")
    registry = {(r["Key"].rstrip("\\"), r["Name"]): r["Value"] for r in table(package, "Registry")}
    services_key = "SYSTEM\\CurrentControlSet\\Services\\"
    check(registry.get((services_key + "kestrin-daemon\\Parameters", "DataFolder")) == "[DATAFOLDER_PATH]",
          f"Registry: no DataFolder in the Parameters key: {registry}")
    source_key = services_key + "EventLog\\Application\\Kestrin daemon"
    check(registry.get((source_key, "EventMessageFile")) == "[#ProgramFile]" and
          registry.get((source_key, "TypesSupported")) == "#7", f"Registry: the event source: {registry}")
    conditions = " ".join(row["Condition"] for row in table(package, "LaunchCondition"))
    check("PORT >= 1 AND PORT <= 65535" in conditions and 'REMOTEIP >< "&"' in conditions,
          f"LaunchCondition: {conditions!r}")
    secure = {row["Property"]: row["Value"] for row in table(package, "Property")}.get("SecureCustomProperties", "")
    check({"PORT", "REMOTEIP"} <= set(secure.split(";")), f"SecureCustomProperties: {secure!r}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
