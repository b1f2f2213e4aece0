// Options records of every command. Each record lists its fields with their command-line
// declarations (long and short names, positions, the rest of the arguments, usage texts); the
// command framework builds the flag set from that list, so the list is the only place to change.
#pragma once

#include <string>
#include <vector>

#include "framework/fields.h"

namespace ovra::cli {

// `list` and `ls`.
struct ListConfig {
  auto fields() { return ovra::fw::Fields{}; }
};

// `images`.
struct ListImagesConfig {
  auto fields() { return ovra::fw::Fields{}; }
};

// `login`.
struct LoginConfig {
  auto fields() { return ovra::fw::Fields{}; }
};

// get, delete, rm, console, pause, resume, suspend, reboot, reports, status. The position wins
// over the long and short names, so the ovra is the first word after the command and "--vm" is
// not accepted by these commands.
struct VMIDConfig {
  std::string VM;
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(position:"0" long:"vm" short:"v" usage:"Ovra ID or name (defaults to last created)")~"},
    };
  }
};

// `create`.
struct CreateConfig {
  std::string ID;
  std::string Image;
  bool DisableNetwork = false;
  bool Claude = false;
  std::string Init;
  std::vector<std::string> Files;  // local:remote; repeatable, and each value splits at commas
  std::string Password;
  auto fields() {
    return ovra::fw::Fields{
        {"ID", &ID, R"~(position:"0" usage:"Ovra name")~"},
        {"Image", &Image, R"~(long:"image" short:"i" usage:"Container image name (from 'ovra images')")~"},
        {"DisableNetwork", &DisableNetwork, R"~(long:"no-network" usage:"Disable network connectivity")~"},
        {"Claude", &Claude, R"~(long:"claude" usage:"Inject Claude config files")~"},
        {"Init", &Init, R"~(long:"init" usage:"Shell script to run after container boot")~"},
        {"Files", &Files, R"~(long:"file" short:"f" usage:"File to inject (local:remote)")~"},
        {"Password", &Password, R"~(long:"password" short:"p" usage:"Set proxy password (auto-generated if not specified)")~"},
    };
  }
};

// `password`: the ovra is named by flag only.
struct PasswordConfig {
  std::string VM;
  bool Reset = false;
  std::string Password;
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(long:"vm" short:"v" usage:"Ovra ID or name (defaults to last created)")~"},
        {"Reset", &Reset, R"~(long:"reset" short:"r" usage:"Reset password to a new value")~"},
        {"Password", &Password, R"~(long:"set" short:"s" usage:"Set a specific password (implies --reset)")~"},
    };
  }
};

// `shell`.
struct ShellConfig {
  std::string VM;
  std::string Session;
  bool Attach = false;
  bool Root = false;
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(long:"vm" short:"v" usage:"Ovra ID (defaults to last created)")~"},
        {"Session", &Session, R"~(long:"session" short:"s" usage:"Session name (auto-generated if not specified)")~"},
        {"Attach", &Attach, R"~(long:"attach" short:"a" usage:"Attach to existing session")~"},
        {"Root", &Root, R"~(long:"root" short:"r" usage:"Run shell in VM root namespace (not container)")~"},
    };
  }
};

// `exec`. Command receives every word the flag set does not consume; words that begin with "-"
// must follow "--".
struct ExecConfig {
  std::string VM;
  bool ForcePTY = false;
  bool DisablePTY = false;  // long name derived from the field: --disablepty
  std::vector<std::string> Command;
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(long:"vm" short:"v" usage:"VM ID (defaults to last created)")~"},
        {"ForcePTY", &ForcePTY, R"~(long:"tty" short:"t" usage:"Force pseudo-terminal allocation")~"},
        {"DisablePTY", &DisablePTY, R"~(short:"T" usage:"Disable pseudo-terminal allocation")~"},
        {"Command", &Command, R"~(rest:"true" usage:"Command to execute")~"},
    };
  }
};

// `sessions`.
struct SessionsConfig {
  std::string VM;
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(long:"vm" short:"v" usage:"Ovra ID (defaults to last created)")~"},
    };
  }
};

// `sessions kill`.
struct SessionsKillConfig {
  std::string VM;
  std::string Name;
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(long:"vm" short:"v" usage:"Ovra ID (defaults to last created)")~"},
        {"Name", &Name, R"~(position:"0" usage:"Session name to kill")~"},
    };
  }
};

// `proxy`.
struct ProxyConfig {
  std::string VM;
  std::string Spec;  // local:host:remote
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(long:"vm" short:"v" usage:"VM ID (defaults to last created)")~"},
        {"Spec", &Spec, R"~(position:"0" usage:"Port forwarding spec (local:host:remote)")~"},
    };
  }
};

// `sync`: one of Src and Dst carries the "vm:" prefix.
struct SyncConfig {
  std::string VM;
  bool Delete = false;
  bool DryRun = false;
  bool Verbose = false;
  std::string Owner;
  std::string Src;
  std::string Dst;
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(long:"vm" short:"v" usage:"VM ID (defaults to last created)")~"},
        {"Delete", &Delete, R"~(long:"delete" usage:"Delete files not present in source")~"},
        {"DryRun", &DryRun, R"~(long:"dry-run" usage:"Show what would be transferred")~"},
        {"Verbose", &Verbose, R"~(long:"verbose" usage:"Show per-file transfer info")~"},
        {"Owner", &Owner, R"~(long:"owner" usage:"Set ownership on uploaded files (user:group)")~"},
        {"Src", &Src, R"~(position:"0" usage:"Source path (use vm: prefix for VM)")~"},
        {"Dst", &Dst, R"~(position:"1" usage:"Destination path (use vm: prefix for VM)")~"},
    };
  }
};

// `backup`: an empty Output or "-" means standard output.
struct BackupConfig {
  std::string VM;
  std::string Output;
  std::string Snapshot;
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(long:"vm" short:"v" usage:"Ovra ID (defaults to last created)")~"},
        {"Output", &Output, R"~(long:"output" short:"o" usage:"Output file (default: stdout)")~"},
        {"Snapshot", &Snapshot, R"~(long:"snapshot" short:"s" usage:"Specific snapshot to backup (default: create new)")~"},
    };
  }
};

// `restore`: an empty Input or "-" means standard input.
struct RestoreConfig {
  std::string VM;
  std::string Input;
  auto fields() {
    return ovra::fw::Fields{
        {"VM", &VM, R"~(long:"vm" short:"v" usage:"Ovra ID (defaults to last created)")~"},
        {"Input", &Input, R"~(long:"input" short:"i" usage:"Input file (default: stdin)")~"},
    };
  }
};

// `backup-info`.
struct BackupInfoConfig {
  std::string File;
  bool Files = false;
  bool Json = false;
  bool Stream = false;
  auto fields() {
    return ovra::fw::Fields{
        {"File", &File, R"~(position:"0" usage:"Backup file to inspect")~"},
        {"Files", &Files, R"~(long:"files" short:"f" usage:"List all files in the backup")~"},
        {"Json", &Json, R"~(long:"json" short:"j" usage:"Output as JSON")~"},
        {"Stream", &Stream, R"~(long:"stream" short:"s" usage:"Output raw ZFS stream (strips manifest, decompresses gzip)")~"},
    };
  }
};

}  // namespace ovra::cli
