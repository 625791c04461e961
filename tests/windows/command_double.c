/* Stands in, under Wine, for a System32 program whose Wine form changes nothing and reports
 * success (icacls, netsh) or lacks commands an installer uses (sc): writes each command line it
 * is given, as UTF-8, to C:\command-calls.txt, so that a test can check what an installer asked
 * Windows for. As netsh it also keeps the names of the firewall rules it was asked to add, in
 * C:\firewall-rules.txt, so that "show rule", "set rule" and "delete rule" answer as Windows'
 * netsh does: exit status 1 where no rule has the name. The rules it keeps name no program, so a
 * "delete rule" that asks for one (program=) matches none of them. As sc, "query NAME" answers
 * from the service manager, in sc's own form, so that an installer can wait for a state (Wine's
 * find and findstr cannot read a pipe, so it reads the STATE line with for /f); with
 * COMMAND_DOUBLE_SC=wine in the environment it hands every command but those Wine's sc lacks
 * (sidtype, privs, failureflag) to Wine's own sc, kept as wine-sc.exe, and exits with its
 * status, so that services are still created, started and stopped. Every other call exits 0,
 * but one whose command line holds a line of C:\command-failures.txt, which a test writes to
 * make that call fail (exit status 1, after it is recorded). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static const wchar_t callsPath[] = L"C:\\command-calls.txt";
static const wchar_t rulesPath[] = L"C:\\firewall-rules.txt";
static const wchar_t failuresPath[] = L"C:\\command-failures.txt";

static int appendLine(const wchar_t* path, const char* line) {
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
  DWORD written;
  if (file == INVALID_HANDLE_VALUE) return 0;
  BOOL done = WriteFile(file, line, (DWORD)strlen(line), &written, NULL) && WriteFile(file, "\n", 1, &written, NULL);
  CloseHandle(file);
  return done;
}

/* The rule's name from name="..." in the command line, into name; 0 where there is none. */
static int ruleName(const char* line, char* name, size_t size) {
  const char* start = strstr(line, "name=\"");
  if (start == NULL) return 0;
  start += 6;
  const char* end = strchr(start, '"');
  if (end == NULL || (size_t)(end - start) >= size) return 0;
  memcpy(name, start, (size_t)(end - start));
  name[end - start] = '\0';
  return 1;
}

/* Whether the rules file names the rule; with drop, the file is written again without it. */
static int findRule(const char* name, int drop) {
  char rules[65536] = "", kept[65536] = "";
  FILE* file = _wfopen(rulesPath, L"rb");
  if (file != NULL) {
    rules[fread(rules, 1, sizeof rules - 1, file)] = '\0';
    fclose(file);
  }
  int found = 0;
  for (char* line = strtok(rules, "\n"); line != NULL; line = strtok(NULL, "\n")) {
    if (strcmp(line, name) == 0) {
      found = 1;
      if (drop) continue;
    }
    strcat(kept, line);
    strcat(kept, "\n");
  }
  if (drop && found) {
    file = _wfopen(rulesPath, L"wb");
    if (file == NULL) return found;
    fputs(kept, file);
    fclose(file);
  }
  return found;
}

/* Whether a test asked for this call to fail: a line of the failures file is in the command line. */
static int failureAsked(const char* commandLine) {
  char failures[4096] = "";
  FILE* file = _wfopen(failuresPath, L"rb");
  if (file == NULL) return 0;
  failures[fread(failures, 1, sizeof failures - 1, file)] = '\0';
  fclose(file);
  for (char* line = strtok(failures, "\r\n"); line != NULL; line = strtok(NULL, "\r\n"))
    if (strstr(commandLine, line) != NULL) return 1;
  return 0;
}

static const char* stateName(DWORD state) {
  static const char* const names[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                      "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < sizeof names / sizeof names[0] ? names[state] : "";
}

/* sc query NAME: the lines of sc's answer that a script reads; exit status 1060 where there is
 * no such service, as sc's. */
static int queryService(const char* name) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager != NULL ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : NULL;
  SERVICE_STATUS status;
  int found = service != NULL && QueryServiceStatus(service, &status);
  if (found) {
    printf("\nSERVICE_NAME: %s\n        TYPE               : %lx\n        STATE              : %lu  %s\n", name,
           status.dwServiceType, status.dwCurrentState, stateName(status.dwCurrentState));
    printf("        WIN32_EXIT_CODE    : %lu\n        SERVICE_EXIT_CODE  : %lu\n", status.dwWin32ExitCode,
           status.dwServiceSpecificExitCode);
  }
  if (service != NULL) CloseServiceHandle(service);
  if (manager != NULL) CloseServiceHandle(manager);
  return found ? 0 : 1060;
}

/* Whether the program runs as NAME (its file's name). */
static int runsAs(const wchar_t* self, DWORD length, const wchar_t* name) {
  size_t size = wcslen(name);
  return length > size && self[length - size - 1] == L'\\' && _wcsicmp(self + length - size, name) == 0;
}

/* Runs the same command with Wine's own sc, which the test keeps as wine-sc.exe beside this
 * program, its output going where this one's goes; its exit status, or 2 where it could not be
 * run. */
static int handToWineSc(void) {
  const wchar_t* arguments = GetCommandLineW();
  if (*arguments == L'"') {
    arguments = wcschr(arguments + 1, L'"');
    arguments = arguments == NULL ? L"" : arguments + 1;
  } else {
    while (*arguments != L'\0' && *arguments != L' ') ++arguments;
  }
  wchar_t folder[MAX_PATH], command[8192];
  if (GetSystemDirectoryW(folder, MAX_PATH) == 0) return 2;
  if (_snwprintf(command, 8192, L"\"%ls\\wine-sc.exe\"%ls", folder, arguments) < 0) return 2;
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) return 2;
  DWORD status = 2;
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return (int)status;
}

int main(int argc, char** argv) {
  char line[8192];
  if (WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, sizeof line, NULL, NULL) <= 0) return 2;
  if (!appendLine(callsPath, line)) return 2;
  if (failureAsked(line)) {
    puts("Refused by the test (C:\\command-failures.txt).");
    return 1;
  }

  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
  if (runsAs(self, length, L"sc.exe")) {
    const char* sc = getenv("COMMAND_DOUBLE_SC");
    if (sc != NULL && strcmp(sc, "wine") == 0) {
      if (strstr(line, " sidtype ") || strstr(line, " privs ") || strstr(line, " failureflag ")) return 0;
      return handToWineSc();
    }
    if (argc == 3 && strcmp(argv[1], "query") == 0) return queryService(argv[2]);
    return 0;
  }
  if (!runsAs(self, length, L"netsh.exe")) return 0;
  char name[512];
  if (!ruleName(line, name, sizeof name)) return 0;
  if (strstr(line, " add rule ") != NULL) return appendLine(rulesPath, name) ? 0 : 2;
  if (strstr(line, " delete rule ") != NULL) return strstr(line, " program=") == NULL && findRule(name, 1) ? 0 : 1;
  if (strstr(line, " show rule ") != NULL || strstr(line, " set rule ") != NULL) return findRule(name, 0) ? 0 : 1;
  return 0;
}
