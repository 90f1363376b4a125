// The one way in which the page reaches the backend.
//
// The desktop window installs, before any script of the page runs, an object
// `window.__OMBRIK_BRIDGE__` whose `invoke(command, args)` sends one named command with a JSON
// object of arguments and returns a promise of the command's JSON answer; a failed command rejects
// with its error text. The window's own operations (the folder chooser, opening a URL with the
// system) are commands of the same bridge.

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __OMBRIK_BRIDGE__?: Bridge;
  }
}

/** Sends `command` with `args` and resolves with its answer; rejects with the error text. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__OMBRIK_BRIDGE__;
  if (!bridge) return Promise.reject('command bridge unavailable');
  try {
    return bridge.invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The text of a rejection, whatever form the bridge gave it. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Window command: the folder chooser; answers the chosen path, or null when cancelled. */
export const CHOOSE_FOLDER = 'choose_folder';
export const CHOOSE_FOLDER_ARGS = { directory: true, multiple: false };
/** Window command: opens `{url}` with the system. */
export const OPEN_URL = 'open_url';
