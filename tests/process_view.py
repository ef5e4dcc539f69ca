"""A process as the system shows it to others (the listing, a debugger): its
command line, its threads and their names, read from outside the process.
Linux keeps them in /proc; Windows keeps the command line the process was
started with and each thread's description, which tools read through the
process's and the thread's handles."""

import os
import sys


def command_line(pid: int) -> bytes:
    """What the listing shows of PID's arguments: each as bytes, ended by a
    zero byte (/proc/PID/cmdline)."""
    if sys.platform == "win32":
        return b"".join(os.fsencode(arg) + b"\0" for arg in _windows.arguments(pid))
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read()


def thread_ids(pid: int) -> list[int]:
    """The ids of PID's threads, the first one's first."""
    if sys.platform == "win32":
        return _windows.thread_ids(pid)
    tids = (int(tid) for tid in os.listdir(f"/proc/{pid}/task"))
    return sorted(tids, key=lambda tid: (tid != pid, tid))  # the first thread's id is PID


def thread_name(pid: int, tid: int | None = None) -> str:
    """The name the system shows for thread TID of PID (its first thread if
    None), bytes that are not UTF-8 escaped as surrogates."""
    if sys.platform == "win32":
        return _windows.thread_description(thread_ids(pid)[0] if tid is None else tid)
    path = f"/proc/{pid}/comm" if tid is None else f"/proc/{pid}/task/{tid}/comm"
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read().rstrip("\n")


if sys.platform == "win32":
    import ctypes
    from ctypes import wintypes

    class _Windows:
        """The calls Windows' own tools make, through handles that a process
        of the same user may always open."""

        PROCESS_QUERY_INFORMATION = 0x0400
        PROCESS_VM_READ = 0x0010
        THREAD_QUERY_LIMITED_INFORMATION = 0x0800
        TH32CS_SNAPTHREAD = 0x4
        # Where x86-64's environment block points to the process's
        # parameters, and where those keep the command line.
        PEB_PARAMETERS = 0x20
        COMMAND_LINE = 0x70

        class ProcessBasicInformation(ctypes.Structure):
            _fields_ = [
                ("exit_status", ctypes.c_void_p),
                ("peb", ctypes.c_void_p),
                ("affinity", ctypes.c_void_p),
                ("priority", ctypes.c_void_p),
                ("pid", ctypes.c_void_p),
                ("parent", ctypes.c_void_p),
            ]

        class UnicodeString(ctypes.Structure):
            _fields_ = [
                ("length", wintypes.USHORT),
                ("maximum_length", wintypes.USHORT),
                ("buffer", ctypes.c_void_p),
            ]

        class ThreadEntry(ctypes.Structure):
            _fields_ = [
                ("size", wintypes.DWORD),
                ("usage", wintypes.DWORD),
                ("thread", wintypes.DWORD),
                ("owner", wintypes.DWORD),
                ("base_priority", wintypes.LONG),
                ("delta_priority", wintypes.LONG),
                ("flags", wintypes.DWORD),
            ]

        def __init__(self) -> None:
            self.kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
            self.ntdll = ctypes.WinDLL("ntdll")
            self.shell32 = ctypes.WinDLL("shell32", use_last_error=True)
            self.kernel32.OpenProcess.restype = wintypes.HANDLE
            self.kernel32.OpenThread.restype = wintypes.HANDLE
            self.kernel32.CreateToolhelp32Snapshot.restype = wintypes.HANDLE
            self.kernel32.LocalFree.argtypes = [ctypes.c_void_p]
            self.shell32.CommandLineToArgvW.restype = ctypes.POINTER(wintypes.LPWSTR)

        def _checked(self, handle):
            if not handle or handle == wintypes.HANDLE(-1).value:
                raise ctypes.WinError(ctypes.get_last_error())
            return handle

        def arguments(self, pid: int) -> list[str]:
            """The process's command line as the system keeps it (in the
            parameters its environment block points to, where tools have
            always read it), split into arguments as the C runtime splits it."""
            access = self.PROCESS_QUERY_INFORMATION | self.PROCESS_VM_READ
            process = wintypes.HANDLE(self._checked(self.kernel32.OpenProcess(access, False, pid)))
            try:
                basic = self.ProcessBasicInformation()
                status = self.ntdll.NtQueryInformationProcess(
                    process, 0, ctypes.byref(basic), ctypes.sizeof(basic), None
                )
                if status != 0:
                    raise OSError(f"NtQueryInformationProcess: status {status & 0xFFFFFFFF:#x}")
                parameters = self._read(process, basic.peb + self.PEB_PARAMETERS, ctypes.c_void_p)
                line = self._read(process, parameters.value + self.COMMAND_LINE, self.UnicodeString)
                text = ctypes.create_unicode_buffer(line.length // 2 + 1)
                self._read_into(process, line.buffer, text, line.length)
            finally:
                self.kernel32.CloseHandle(process)
            count = ctypes.c_int()
            argv = self._checked(self.shell32.CommandLineToArgvW(text.value, ctypes.byref(count)))
            try:
                return [argv[i] for i in range(count.value)]
            finally:
                self.kernel32.LocalFree(argv)

        def _read(self, process, address: int, kind):
            value = kind()
            self._read_into(process, address, value, ctypes.sizeof(value))
            return value

        def _read_into(self, process, address: int, into, size: int) -> None:
            if not self.kernel32.ReadProcessMemory(
                process, ctypes.c_void_p(address), ctypes.byref(into), size, None
            ):
                raise ctypes.WinError(ctypes.get_last_error())

        def thread_ids(self, pid: int) -> list[int]:
            snapshot = self._checked(
                self.kernel32.CreateToolhelp32Snapshot(self.TH32CS_SNAPTHREAD, 0)
            )
            try:
                entry = self.ThreadEntry(size=ctypes.sizeof(self.ThreadEntry))
                found = []
                more = self.kernel32.Thread32First(wintypes.HANDLE(snapshot), ctypes.byref(entry))
                while more:
                    if entry.owner == pid:
                        found.append(entry.thread)
                    more = self.kernel32.Thread32Next(
                        wintypes.HANDLE(snapshot), ctypes.byref(entry)
                    )
                return found
            finally:
                self.kernel32.CloseHandle(wintypes.HANDLE(snapshot))

        def thread_description(self, tid: int) -> str:
            thread = self._checked(
                self.kernel32.OpenThread(self.THREAD_QUERY_LIMITED_INFORMATION, False, tid)
            )
            described = wintypes.LPWSTR()
            try:
                result = self.kernel32.GetThreadDescription(
                    wintypes.HANDLE(thread), ctypes.byref(described)
                )
                if result < 0:
                    raise OSError(f"GetThreadDescription: HRESULT {result & 0xFFFFFFFF:#x}")
                return described.value or ""
            finally:
                self.kernel32.LocalFree(described)
                self.kernel32.CloseHandle(wintypes.HANDLE(thread))

    _windows = _Windows()
