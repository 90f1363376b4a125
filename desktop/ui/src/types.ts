// The JSON records that the backend's commands answer, as the page reads them.

export type HostStatus =
  | { state: 'starting' }
  | { state: 'online' | 'offline' | 'error'; detail: string }
  | { state: string; detail?: string };

export interface InviteRow {
  id: string;
  name: string;
  download: boolean;
  /** Seconds left before expiry; 0 once expired; null without expiry. */
  expires_in: number | null;
}

export interface ShareRow {
  id: string;
  name: string;
  path: string;
  family: boolean;
  groups: string[];
  invites: InviteRow[];
}

export interface Peer {
  id: number;
  invite: string;
  share: string;
  since: number;
  sent: number;
  reading: string[];
  left: number;
  family: boolean;
}

export interface Sent {
  invite: string;
  share: string;
  path: string;
  size: number;
  at: number;
  family: boolean;
}

export interface MemberShareRow {
  id: string;
  name: string;
  at: number;
  complete: boolean;
}

export interface MemberRow {
  name: string;
  node: string;
  me: boolean;
  organizer: boolean;
  online: boolean | null;
  seen: number;
  shares: MemberShareRow[];
}

export interface PendingInvite {
  name: string;
  expires: number;
  email?: string | null;
  mailed?: number | null;
}

export interface GroupRow {
  name: string;
  code: string;
  organizer: boolean;
  members: MemberRow[];
  invites: PendingInvite[];
}

export type DownloadState = 'waiting' | 'running' | 'done' | 'failed';

export interface DownloadItem {
  id: number;
  node: string;
  member: string;
  share: string;
  path: string;
  size: number;
  mtime_ns: number;
  dest: string;
  state: DownloadState;
  done: number;
  error: string;
  changed: boolean;
}

export interface FamilySnapshot {
  groups: GroupRow[];
  downloads: DownloadItem[];
}

export interface Snapshot {
  host: HostStatus;
  instance: string | null;
  autostart: boolean;
  files: number;
  bytes: number;
  peers: Peer[];
  recent: Sent[];
  shares: ShareRow[];
  family: FamilySnapshot;
  unread: number;
  version: string;
  update: string | null;
}

export interface InviteResult {
  name: string;
  link: string;
  whatsapp: string;
  qr_svg: string;
}

export interface FamilyInviteResult {
  name: string;
  family: string;
  invite: string;
  link: string;
  whatsapp: string;
  qr_svg: string;
  email: string | null;
  mail_error: string | null;
}

export interface FileRow {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  mtime: number;
}

export interface ChatMessage {
  id: number;
  from?: string;
  group: string;
  with?: string;
  text: string;
  at: number;
  pending?: string[];
  read: boolean;
}

export interface ChatList {
  rev: number;
  msgs: ChatMessage[];
}

/** Runs a command on behalf of the user: resolves with its result, or undefined when it failed. */
export type Run = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T | undefined>;
