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
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Steps: ("push", text) | ("call", plugin, export, [arguments]) | ("r0",) | ("pop",)
#        ("call_unloaded", plugin, export, [arguments]) calls without /NOUNLOAD
#        ("system", "library::Function(...)", "$0") logs the named variable afterwards
#        ("env", name, value) sets a variable for what the installer starts
# A case: steps, the log it must write, [layout], [stdout text it must print].
TOOL = "{folder}\\diag_repair.exe"
RUN_KEY = "SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUN"
RUN_ONCE_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"
MEDIA_KEY = "CLSID\\{{25E0797C-EC79-4dbf-B5FE-A711743DD821}}\\dwp"
SETUP_FILES = ["data1.cab", "data1.hdr", "data2.cab", "ikernel.ex_", "VXASetup.EXE", "layout.bin", "setup.bmp",
               "Setup.ini", "setup.inx"]


def pw(export, *arguments):
    """A call of a plugwell export."""
    return ("call", "plugwell", export, list(arguments))


def background_case(kind):
    """A shown installer that lays out a tiled background in .onGUIInit and leaves it to the
    installer's end, with every call made with kind "call" (/NOUNLOAD) or "call_unloaded"."""
    def call(export, *arguments):
        return (kind, "plugwell", export, list(arguments))
    return dict(
        gui=True,
        onguiinit=[call("BGImage_SetReturn", "on"), call("BGImage_SetBg", "/TILED", "$EXEDIR\\tile.bmp"), ("pop",),
                   call("BGImage_AddText", "Wareloom", "0", "255", "255", "255", "60", "60", "-60", "160"), ("pop",),
                   call("BGImage_AddImage", "$EXEDIR\\logo.bmp", "-160", "-140"), ("pop",),
                   call("BGImage_Redraw")],
        steps=[("nsis", "Sleep 500")],
        log=["call BGImage_SetReturn on", "call BGImage_SetBg /TILED {work}\\tile.bmp", "pop success",
             "call BGImage_AddText Wareloom 0 255 255 255 60 60 -60 160", "pop success",
             "call BGImage_AddImage {work}\\logo.bmp -160 -140", "pop success", "call BGImage_Redraw"])


# Far past MAX_PATH, and short enough that its log line keeps its line end within the
# installer's 1,024-character texts.
LONG_FOLDER = "C:\\" + "x" * 987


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
    # plugwell's text and system exports in the unicode flavour.
    "plugwell_texts": dict(
        steps=[("nsis", 'FileOpen $3 "$EXEDIR\\text.txt" w'), ("nsis", 'FileWrite $3 "line one"'),
               ("nsis", "FileClose $3"),
               pw("CheckInstallPath", "C:\\ Program Files \\My.App;%"), ("pop",),
               pw("CheckInstallPath", "C:\\\\\\Program Files\\\\Ware\\\\\\loom"), ("pop",),
               pw("GetDirNoFileName", "C:\\a\\b.txt"), ("pop",),
               pw("CheckDiskSpace", "C:\\", "0"), ("pop",),
               pw("CheckDiskSpace", "C:\\", "999999999999"), ("pop",),
               pw("GetSystemDir"), ("pop",), pw("IsWinNTPlatform"), ("pop",), pw("CheckOSBit"), ("pop",),
               pw("CheckOSVersion", "Windows", "Microsoft"), ("pop",), pw("CheckOSVersion", "Windows", "Plan 9"),
               ("pop",), pw("CheckFtpPath", "C:\\"), ("pop",),
               pw("GetSystemLangue"), ("pop",), ("pop",), pw("GetSetupFileName"), ("pop",),
               pw("GetAllStartProDir"), ("pop",), ("pop",), pw("GetFileText", "$EXEDIR\\text.txt"), ("pop",),
               pw("DealWithChunnelID"), ("pop",), ("pop",)],
        log=["call CheckInstallPath C:\\ Program Files \\My.App;%", "pop C:\\Program Files\\MyApp",
             "call CheckInstallPath C:\\\\\\Program Files\\\\Ware\\\\\\loom", "pop C:\\Program Files\\Ware\\loom",
             "call GetDirNoFileName C:\\a\\b.txt", "pop C:\\a",
             "call CheckDiskSpace C:\\ 0", "pop 1", "call CheckDiskSpace C:\\ 999999999999", "pop 0",
             "call GetSystemDir", "pop C:", "call IsWinNTPlatform", "pop 1", "call CheckOSBit", "pop 0",
             "call CheckOSVersion Windows Microsoft", "pop 1", "call CheckOSVersion Windows Plan 9", "pop 0",
             "call CheckFtpPath C:\\", "pop 0",
             "call GetSystemLangue", "re:pop [0-9a-f]{{4}}", "re:pop [0-9A-Fa-f]{{4}}",
             "call GetSetupFileName", "pop {work}\\case.exe",
             "call GetAllStartProDir", r"re:pop C:\\.*", "pop 1",
             "call GetFileText {work}\\text.txt", "pop line one",
             "call DealWithChunnelID", "pop 0", "pop: empty"]),
    "plugwell_channel_dotted": dict(exe_name="setup.12.34.exe", steps=[pw("DealWithChunnelID"), ("pop",)],
                                    log=["call DealWithChunnelID", "pop 12.34"]),
    "plugwell_channel_underscore": dict(exe_name="setup_100.5.exe", steps=[pw("DealWithChunnelID"), ("pop",)],
                                        log=["call DealWithChunnelID", "pop 5"]),
    "plugwell_channel_none": dict(exe_name="setup.exe", steps=[pw("DealWithChunnelID"), ("pop",)],
                                  log=["call DealWithChunnelID", "pop 0"]),
    # A shown installer plays a product install: splash, background with a text and an
    # image layer, an antivirus trace found, disk and path checks, the staging of the
    # earlier edition's setup files, the run-once command, and the background's end.
    # With WARELOOM_SCREENSHOT_DIR set, the driver saves the screen while it runs.
    "plugwell_product_install": dict(
        gui=True, media=True,
        oninit=[pw("Splash_Show", "500", "$EXEDIR\\splash"), ("pop",)],
        onguiinit=[pw("BGImage_SetReturn", "on"),
                   pw("BGImage_SetBg", "/GRADIENT", "0", "0x30", "0x90", "0", "0", "0x20"), ("pop",),
                   pw("BGImage_AddText", "Wareloom - setting up your store", "0", "255", "255", "255", "60", "60",
                      "-60", "160"), ("pop",),
                   pw("BGImage_AddImage", "/TRANSPARENT", "255", "0", "255", "$EXEDIR\\logo.bmp", "-160", "-140"),
                   ("pop",), pw("BGImage_Redraw")],
        steps=[("nsis", "WriteRegStr HKLM \"%s\" RavMon \"C:\\av\\ravmon.exe\"" % RUN_KEY),
               pw("Detect"), ("pop",), ("nsis", "DeleteRegValue HKLM \"%s\" RavMon" % RUN_KEY),
               pw("Detect"), ("pop",),
               pw("CheckDiskSpace", "$INSTDIR", "1"), ("pop",),
               pw("CheckInstallPath", "C:\\ Program Files \\Ware.loom"), ("pop",),
               ("nsis", "DeleteRegValue HKCR \"%s\" VXAINSTALLTEMPPATH" % MEDIA_KEY),
               pw("GetVXATempPathDirectory"), ("pop",), ("pop",), ("keep", "$5"),
               pw("CopyFilesToTempDir", "$EXEDIR\\media", "$5"), ("pop",),
               pw("WriteRunOncePathInfo", "$5"), ("pop",),
               ("nsis", "ReadRegStr $6 HKLM \"%s\" VXA75RUNONCE" % RUN_ONCE_KEY, "$6"),
               ("nsis", "DeleteRegValue HKLM \"%s\" VXA75RUNONCE" % RUN_ONCE_KEY),
               ("nsis", "DeleteRegValue HKCR \"%s\" VXAINSTALLTEMPPATH" % MEDIA_KEY),
               ("nsis", 'RMDir /r "$5"'), ("nsis", "Sleep 1500")],
        onguiend=[pw("BGImage_Destroy")],
        log=["call Splash_Show 500 {work}\\splash", "pop 0",
             "call BGImage_SetReturn on", "call BGImage_SetBg /GRADIENT 0 0x30 0x90 0 0 0x20", "pop success",
             "call BGImage_AddText Wareloom - setting up your store 0 255 255 255 60 60 -60 160", "pop success",
             "call BGImage_AddImage /TRANSPARENT 255 0 255 {work}\\logo.bmp -160 -140", "pop success",
             "call BGImage_Redraw",
             "call Detect", "pop 1", "call Detect", "pop 0",
             r"re:call CheckDiskSpace .* 1", "pop 1",
             "call CheckInstallPath C:\\ Program Files \\Ware.loom", "pop C:\\Program Files\\Wareloom",
             "call GetVXATempPathDirectory", "pop 1", r"re:pop C:\\.*\\VXA[0-9A-Fa-f]+\.tmp",
             r"re:call CopyFilesToTempDir .*\\media C:\\.*\\VXA[0-9A-Fa-f]+\.tmp", "pop 1",
             r"re:call WriteRunOncePathInfo C:\\.*\\VXA[0-9A-Fa-f]+\.tmp", "pop 1",
             r're:\$6="C:\\.*\\VXA[0-9A-Fa-f]+\.tmp\\OnceGate\.exe" C:\\.*\\VXA[0-9A-Fa-f]+\.tmp\\VXASetup\.EXE',
             "call BGImage_Destroy"]),
    # Without /NOUNLOAD every call may be a fresh load: the window's subclass and the
    # remembered "SetReturn on" must outlive the call, and the subclass go when the
    # installer unloads the library at its end.
    "plugwell_background_unloaded": background_case("call_unloaded"),
    "plugwell_background_kept": background_case("call"),
    # An empty, relative or too long folder: nothing listed, no run-once command written.
    "plugwell_folders_refused": dict(
        steps=[("nsis", "DeleteRegValue HKLM \"%s\" VXA75RUNONCE" % RUN_ONCE_KEY),
               ("push", "below"), pw("DeleteNwgdFile", ""), ("pop",), ("pop",)]
              + [step for folder in ("", "media", LONG_FOLDER)
                 for step in (pw("WriteRunOncePathInfo", folder), ("pop",),
                              ("nsis", "ReadRegStr $6 HKLM \"%s\" VXA75RUNONCE" % RUN_ONCE_KEY, "$6"))],
        log=["push below", "call DeleteNwgdFile ", "pop 0", "pop below"]
            + [line for folder in ("", "media", LONG_FOLDER)
               for line in ("call WriteRunOncePathInfo " + folder, "pop 0", "$6=")]),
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
    gui = case.get("gui", False)
    lines = [
        "Unicode true", "Target amd64-unicode",
        '!addplugindir /amd64-unicode "%s"' % plugin_dir,
        'Name "case"', 'OutFile "%s"' % outfile, "RequestExecutionLevel user",
        'InstallDir "$TEMP"',
        "Function Log", "  Exch $8", '  FileWriteUTF16LE $9 "$8$\\r$\\n"', "  Pop $8", "FunctionEnd",
    ]
    # A shown installer has only the progress page and closes itself when done.
    lines += ["Page instfiles", "AutoCloseWindow true"] if gui else ["SilentInstall silent"]
    label = [0]

    def emit(steps, out):
        def log(text):
            out.append('  Push "%s"' % text)
            out.append("  Call Log")

        def argument(a):
            # A text that starts with a variable ("$5", "$EXEDIR\\x") is passed as the
            # script writes it, so the variable is expanded; anything else as a text.
            a = a.format(folder=folder)
            return a if a.startswith("$") else nsis_text(a)

        for step in steps:
            kind = step[0]
            if kind == "push":
                out.append('  Push "%s"' % nsis_text(step[1].format(folder=folder)))
                log(nsis_text("push " + step[1].format(folder=folder)))
            elif kind in ("call", "call_unloaded"):
                args = [argument(a) for a in step[3]]
                quoted = " ".join('"%s"' % a for a in args)
                out.append('  StrCpy $R0 "unset"')
                unload = "/NOUNLOAD " if kind == "call" else ""
                out.append("  %s::%s %s%s" % (step[1], step[2], unload, quoted))
                log(" ".join(["call", step[2]] + args))
            elif kind == "r0":
                log("R0=$R0")
            elif kind == "pop":
                label[0] += 1
                out += ["  ClearErrors", "  Pop $0", "  IfErrors empty%d" % label[0]]
                log("pop $0")
                out += ["  Goto done%d" % label[0], "empty%d:" % label[0]]
                log("pop: empty")
                out.append("done%d:" % label[0])
            elif kind == "keep":  # the text popped last, kept in a variable
                out.append("  StrCpy %s $0" % step[1])
            elif kind == "nsis":  # a line of the script language, logged with its variable
                out.append("  " + step[1].format(folder=folder))
                if len(step) > 2:
                    log("%s=%s" % (nsis_text(step[2]), step[2]))
            elif kind == "system":
                out.append('  StrCpy $0 "unset"')
                library, function = step[1].split("::", 1)
                out.append("  System::Call '$PLUGINSDIR\\%s.dll::%s'" % (library, function))
                log(nsis_text("system " + step[1]))
                if step[2]:
                    log("%s=%s" % (nsis_text(step[2]), step[2]))
            elif kind == "env":
                out.append("  System::Call 'kernel32::SetEnvironmentVariable(t \"%s\", t \"%s\")'" % (step[1], step[2]))
            else:
                raise ValueError("unknown step " + kind)

    lines += ["Function .onInit", '  FileOpen $9 "$EXEDIR\\case.log" w']
    emit(case.get("oninit", []), lines)
    lines.append("FunctionEnd")
    if gui:
        # The background lives on the window's thread: sections run on a worker thread.
        lines.append("Function .onGUIInit")
        emit(case.get("onguiinit", []), lines)
        lines += ["FunctionEnd", "Function .onGUIEnd"]
        emit(case.get("onguiend", []), lines)
        lines += ["  FileClose $9", "FunctionEnd"]
    lines += [
        "Section",
        # installaide and factsend are plain libraries that the script unpacks and calls
        # by full path; the current folder stays where the installer was started.
        "  InitPluginsDir",
        '  File "/oname=$PLUGINSDIR\\installaide.dll" "%s/installaide.dll"' % wide_dir,
        '  File "/oname=$PLUGINSDIR\\factsend.dll" "%s/factsend.dll"' % wide_dir,
    ]
    emit(case["steps"], lines)
    if not gui:
        lines.append("  FileClose $9")
    lines += ["SectionEnd", ""]
    return "\n".join(lines)


def run_installer(wine_run, exe, env, screenshots):
    """Runs the installer; with a screenshot folder, saves the screen about every 300 ms
    while it runs (shot-NN.png), so a person can see each step."""
    if not screenshots:
        return subprocess.run([wine_run, exe], env=env, capture_output=True, text=True, timeout=60)
    os.makedirs(screenshots, exist_ok=True)
    process = subprocess.Popen([wine_run, exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    shot = 0
    while process.poll() is None and shot < 200:
        subprocess.run(["import", "-window", "root", os.path.join(screenshots, "shot-%02d.png" % shot)],
                       capture_output=True)
        shot += 1
        time.sleep(0.3)
    out, err = process.communicate(timeout=60)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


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
        if case.get("exe_name"):
            renamed = os.path.join(work, case["exe_name"])
            shutil.copyfile(exe, renamed)
            exe = renamed
        if case.get("media"):
            os.makedirs(os.path.join(work, "media"))
            for name in SETUP_FILES:
                with open(os.path.join(work, "media", name), "w") as f:
                    f.write(name)
        try:
            ran = run_installer(wine_run, exe, env, os.environ.get("WARELOOM_SCREENSHOT_DIR") if case.get("gui") else None)
        finally:
            if case.get("layout"):
                subprocess.run([wine_run, layout_tool, "down", folder], env=env, capture_output=True)
        with open(log_path, "rb") as f:
            got = f.read().decode("utf-16-le").split("\r\n")
        if got and got[-1] == "":
            got.pop()
        want = [line.format(folder=folder, work=windows_path(work)) for line in case["log"]]
        ok = True
        # A wanted line "re:PATTERN" matches a line that varies from run to run.
        if len(got) != len(want) or not all(
                re.fullmatch(w[3:], g) if w.startswith("re:") else w == g for w, g in zip(want, got)):
            print("log differs:\n  want: %r\n  got:  %r" % (want, got))
            ok = False
        if "stdout" in case and case["stdout"] not in ran.stdout:
            print("stdout lacks %r: %r" % (case["stdout"], ran.stdout))
            ok = False
        if ran.returncode != 0:
            print("the installer ended with", ran.returncode)
            # Wine and its X driver say why on the installer's error output.
            if ran.stderr.strip():
                print("its error output:\n" + ran.stderr.rstrip())
            ok = False
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
