// The binder interface of shell_service, registered under its descriptor
// "com.kq.shell.IShellService". Only callers with uid 0 or 1000 are served.
package com.kq.shell;

interface IShellService {
    // Runs `cmd` (not null) with the system shell and returns its termination status (as wait
    // reports it). `output` receives one string, the first 1023 bytes of the command's standard
    // output; the reply carries the return value before it.
    // A refused caller, or a command that cannot start, fails the transaction with status -1.
    int executeCommand(String cmd, out List<String> output);
}
