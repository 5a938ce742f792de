#!/usr/bin/env python3
"""Builds a small NSIS installer for one case of the table below with Debian's makensis,
runs it silently under Wine (the build tree's wine-run.sh) and compares the log that the
script writes with FileWriteUTF16LE: one line per push, call, result and pop.

  nsis_driver.py --case NAME --build DIR      run one case (CTest runs each)
  nsis_driver.py --list                       the case names
  nsis_driver.py --emit NAME --build DIR --out FILE.exe
                                              only build a case's installer (it logs to
                                              case.log beside itself)

Plug-in calls carry /NOUNLOAD: without it NSIS 3.08 frees a plug-in after each call, even
one that took a reference on itself. System::Call keeps its library loaded."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# Steps: ("push", text) | ("call", plugin, export, [arguments]) | ("r0",) | ("pop",)
#        ("system", "library::Function(...)", "$0") logs the named variable afterwards
#        ("env", name, value) sets a variable for what the installer starts
# A case: steps, the log it must write, [layout], [stdout text it must print].
TOOL = "{folder}\\diag_repair.exe"
CASES = {
    "system_facts": dict(
        steps=[("call", "CheckZavoSvcDLL", "CheckOSVersion", []), ("r0",),
               ("call", "CheckZavoSvcDLL", "CheckProcessorArch", []), ("r0",)],
        log=["call CheckOSVersion", "R0=6", "call CheckProcessorArch", "R0=9"]),
    "pops_only_its_argument": dict(
        steps=[("push", "below"), ("call", "CheckZavoSvcDLL", "CheckZavoSvcVersion", ["nonsense"]), ("r0",),
               ("pop",), ("pop",)],
        log=["push below", "call CheckZavoSvcVersion nonsense", "R0=1", "pop below", "pop: empty"]),
    "empty_stack_reads_as_empty_text": dict(
        steps=[("call", "CheckZavoSvcDLL", "CheckZavoSvcNeedReboot", []), ("r0",), ("pop",)],
        log=["call CheckZavoSvcNeedReboot", "R0=0", "pop: empty"]),
    "intact_set_and_versions": dict(
        layout=True,
        steps=[("call", "CheckZavoSvcDLL", "CheckZavoSvcVersion", ["1.2.204"]), ("r0",),
               ("call", "CheckZavoSvcDLL", "CheckZavoSvcVersion", ["1.2.204.2"]), ("r0",),
               ("call", "CheckZavoSvcDLL", "CheckZavoSvcNeedReboot", ["1.2.204.1"]), ("r0",),
               ("call", "CheckZavoSvcDLL", "CheckCanUninstall", []), ("r0",)],
        log=["call CheckZavoSvcVersion 1.2.204", "R0=0", "call CheckZavoSvcVersion 1.2.204.2", "R0=1",
             "call CheckZavoSvcNeedReboot 1.2.204.1", "R0=0", "call CheckCanUninstall", "R0=1"]),
    "repair": dict(
        layout=True,
        steps=[("env", "WARELOOM_RECORDER_EXIT_CODE", "7"),
               ("call", "CheckZavoSvcDLL", "RepairZavoService", [TOOL]), ("r0",),
               ("call", "CheckZavoSvcDLL", "RepairZavoService", ["{folder}\\missing.exe"]), ("r0",),
               ("call", "CheckZavoSvcDLL", "RepairZavoService", [TOOL + '" /x "']), ("r0",)],
        log=["call RepairZavoService " + TOOL, "R0=7", "call RepairZavoService {folder}\\missing.exe", "R0=0",
             "call RepairZavoService " + TOOL + '" /x "', "R0=0"],
        stdout="CreateProcess failed (2)\n"),
    "assistant_before_clean_up": dict(
        steps=[("system", "installaide::GetLorrowCache(w .r0)", "$0"),
               ("system", "installaide::DelLorrowCache()", None),
               ("system", "installaide::GetLorrowCache(w .r0)", "$0")],
        log=["system installaide::GetLorrowCache(w .r0)", "$0=", "system installaide::DelLorrowCache()",
             "system installaide::GetLorrowCache(w .r0)", "$0="]),
    "report_without_settings_opens_nothing": dict(
        steps=[("system", "factsend::ReportInstall()", None)],
        log=["system factsend::ReportInstall()"]),
    # The uninstaller's clean-up; installer_aide_tests lays the machine out and runs it
    # (built with --emit), so it is not run on its own.
    "clean_up": dict(
        emit_only=True,
        steps=[("system", 'installaide::DelLorrowApps(w "")', None),
               ("system", "installaide::DelLorrowCache()", None),
               ("system", "installaide::GetLorrowCache(w .r0)", "$0")],
        log=[]),
}


def nsis_text(text):
    """A text as an NSIS string literal's content."""
    return text.replace("$", "$$").replace('"', '$\\"')


def script(case, plugin_dir, wide_dir, outfile, folder):
    lines = [
        "Unicode true", "Target amd64-unicode",
        '!addplugindir /amd64-unicode "%s"' % plugin_dir,
        'Name "case"', 'OutFile "%s"' % outfile, "SilentInstall silent", "RequestExecutionLevel user",
        'InstallDir "$TEMP"',
        "Function Log", "  Exch $8", '  FileWriteUTF16LE $9 "$8$\\r$\\n"', "  Pop $8", "FunctionEnd",
        "Section",
        '  FileOpen $9 "$EXEDIR\\case.log" w',
        # installaide and factsend are plain libraries that the script unpacks and calls
        # by full path; the current folder stays where the installer was started.
        "  InitPluginsDir",
        '  File "/oname=$PLUGINSDIR\\installaide.dll" "%s/installaide.dll"' % wide_dir,
        '  File "/oname=$PLUGINSDIR\\factsend.dll" "%s/factsend.dll"' % wide_dir,
    ]
    label = 0

    def log(text):
        lines.append('  Push "%s"' % text)
        lines.append("  Call Log")

    for step in case["steps"]:
        kind = step[0]
        if kind == "push":
            lines.append('  Push "%s"' % nsis_text(step[1].format(folder=folder)))
            log(nsis_text("push " + step[1].format(folder=folder)))
        elif kind == "call":
            args = [a.format(folder=folder) for a in step[3]]
            quoted = " ".join('"%s"' % nsis_text(a) for a in args)
            lines.append('  StrCpy $R0 "unset"')
            lines.append("  %s::%s /NOUNLOAD %s" % (step[1], step[2], quoted))
            log(nsis_text(" ".join(["call", step[2]] + args)))
        elif kind == "r0":
            log("R0=$R0")
        elif kind == "pop":
            label += 1
            lines += ["  ClearErrors", "  Pop $0", "  IfErrors empty%d" % label]
            log("pop $0")
            lines += ["  Goto done%d" % label, "empty%d:" % label]
            log("pop: empty")
            lines.append("done%d:" % label)
        elif kind == "system":
            lines.append('  StrCpy $0 "unset"')
            library, function = step[1].split("::", 1)
            lines.append("  System::Call '$PLUGINSDIR\\%s.dll::%s'" % (library, function))
            log(nsis_text("system " + step[1]))
            if step[2]:
                log("%s=%s" % (nsis_text(step[2]), step[2]))
        elif kind == "env":
            lines.append("  System::Call 'kernel32::SetEnvironmentVariable(t \"%s\", t \"%s\")'" % (step[1], step[2]))
        else:
            raise ValueError("unknown step " + kind)
    lines += ["  FileClose $9", "SectionEnd", ""]
    return "\n".join(lines)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case")
    parser.add_argument("--build", help="the x86_64 build tree")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--emit")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.list:
        print("\n".join(name for name, case in CASES.items() if not case.get("emit_only")))
        return 0
    build = os.path.abspath(args.build)
    plugins = os.path.join(build, "installer-plugins", "amd64-unicode")
    if args.emit:
        out = os.path.abspath(args.out)
        nsi = out + ".nsi"
        with open(nsi, "w", encoding="utf-8-sig") as f:
            f.write(script(CASES[args.emit], plugins, plugins, out, ""))
        built = subprocess.run(["makensis", "-V2", nsi], capture_output=True, text=True)
        if built.returncode != 0:
            print(built.stdout, built.stderr)
        return built.returncode
    case = CASES[args.case]
    wine_run = os.path.join(build, "wine-run.sh")
    layout_tool = os.path.join(build, "testbin", "zavo_layout.exe")
    work = tempfile.mkdtemp(prefix="nsis-%s-" % args.case, dir=os.path.join(build, "installer-cases"))
    try:
        folder = windows_path(os.path.join(work, "zavo"))
        log_path = os.path.join(work, "case.log")
        nsi = os.path.join(work, "case.nsi")
        exe = os.path.join(work, "case.exe")
        with open(nsi, "w", encoding="utf-8-sig") as f:
            f.write(script(case, plugins, plugins, exe, folder))
        built = subprocess.run(["makensis", "-V2", nsi], capture_output=True, text=True)
        if built.returncode != 0:
            print(built.stdout, built.stderr)
            return 1
        env = dict(os.environ)
        env["WARELOOM_RECORDER_JOURNAL"] = windows_path(os.path.join(work, "recorder.log"))
        if case.get("layout"):
            os.makedirs(os.path.join(work, "zavo"))
            up = subprocess.run([wine_run, layout_tool, "up", folder], env=env, capture_output=True, text=True)
            if up.returncode != 0:
                print("layout failed:", up.stdout, up.stderr)
                return 1
        try:
            ran = subprocess.run([wine_run, exe], env=env, capture_output=True, text=True, timeout=60)
        finally:
            if case.get("layout"):
                subprocess.run([wine_run, layout_tool, "down", folder], env=env, capture_output=True)
        with open(log_path, "rb") as f:
            got = f.read().decode("utf-16-le").split("\r\n")
        if got and got[-1] == "":
            got.pop()
        want = [line.format(folder=folder) for line in case["log"]]
        ok = True
        if got != want:
            print("log differs:\n  want: %r\n  got:  %r" % (want, got))
            ok = False
        if "stdout" in case and case["stdout"] not in ran.stdout:
            print("stdout lacks %r: %r" % (case["stdout"], ran.stdout))
            ok = False
        if ran.returncode != 0:
            print("the installer ended with", ran.returncode)
            ok = False
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
