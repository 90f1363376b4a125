// The conversations of the messages view, built from the chat messages and the family groups.
import type { ChatMessage, GroupRow } from '../types';

export interface Conversation {
  /** The group's code, or the member's node for a private conversation. */
  id: string;
  name: string;
  group: string;
  direct: boolean;
  online?: boolean;
  seen?: number;
  /** Member names of a group conversation, this computer shown as `you`. */
  members?: string[];
  last?: ChatMessage;
  unread: number;
}

/** The conversation a message belongs to: its private peer, else its group. */
export function conversationKey(message: ChatMessage): string {
  return message.with ? message.with : message.group;
}

/** Node id to member name over all groups; a node in several groups takes its last name. */
export function nodeNames(groups: readonly GroupRow[]): Map<string, string> {
  const names = new Map<string, string>();
  for (const group of groups) for (const member of group.members) names.set(member.node, member.name);
  return names;
}

/**
 * Group conversations (of groups with another member), then one private conversation per
 * other member, attached to the first group that holds them; group ones first, then by the time
 * of their last message, newest first (none counts as 0), ties in building order.
 */
export function buildConversations(
  groups: readonly GroupRow[],
  messages: readonly ChatMessage[],
  you: string,
): Conversation[] {
  const last = new Map<string, ChatMessage>();
  const unread = new Map<string, number>();
  for (const message of messages) {
    const key = conversationKey(message);
    const current = last.get(key);
    if (!current || message.at >= current.at) last.set(key, message);
    if (!message.read) unread.set(key, (unread.get(key) ?? 0) + 1);
  }
  const built: Conversation[] = [];
  const seen = new Set<string>();
  for (const group of groups) {
    const others = group.members.filter((m) => !m.me);
    if (others.length === 0) continue;
    built.push({
      id: group.code,
      name: group.name,
      group: group.code,
      direct: false,
      members: group.members.map((m) => (m.me ? you : m.name)),
      last: last.get(group.code),
      unread: unread.get(group.code) ?? 0,
    });
    seen.add(group.code);
    for (const member of others) {
      if (seen.has(member.node)) continue;
      seen.add(member.node);
      built.push({
        id: member.node,
        name: member.name,
        group: group.code,
        direct: true,
        online: member.online === true,
        seen: member.seen,
        last: last.get(member.node),
        unread: unread.get(member.node) ?? 0,
      });
    }
  }
  return built
    .map((c, order) => ({ c, order }))
    .sort((a, b) => {
      if (a.c.direct !== b.c.direct) return a.c.direct ? 1 : -1;
      const byTime = (b.c.last?.at ?? 0) - (a.c.last?.at ?? 0);
      return byTime !== 0 ? byTime : a.order - b.order;
    })
    .map(({ c }) => c);
}

/** The selected conversation: undefined means not chosen yet, null none (after going back). */
export function selectedConversation(
  conversations: readonly Conversation[],
  choice: string | null | undefined,
): Conversation | undefined {
  if (choice === undefined) return conversations.find((c) => !c.direct);
  if (choice === null) return undefined;
  return conversations.find((c) => c.id === choice);
}

/** The messages of a conversation, by time, then by id. */
export function messagesOf(messages: readonly ChatMessage[], id: string): ChatMessage[] {
  return messages.filter((m) => conversationKey(m) === id).sort((a, b) => a.at - b.at || a.id - b.id);
}

/** A hue from 0 to 359 for an id: H = (H × 31 + code) mod 360 over its characters. */
export function hueOf(id: string): number {
  let hue = 0;
  for (let i = 0; i < id.length; i++) hue = (hue * 31 + id.charCodeAt(i)) % 360;
  return hue;
}

/** The first letters of the first two words of a name, in upper case. */
export function initials(name: string): string {
  return name
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => [...word][0].toUpperCase())
    .join('');
}

const EMOJI_CHARS = /^[\p{Extended_Pictographic}\p{Emoji_Component}\u200d\ufe0f\s]+$/u;
const NOT_EMOJI = /[0-9#*]/;

/** A text of at most three emoji (white space aside), and nothing else. */
export function isEmojiOnly(text: string): boolean {
  if (!text.trim() || !EMOJI_CHARS.test(text) || NOT_EMOJI.test(text)) return false;
  const compact = text.replace(/\s+/g, '');
  const graphemes = [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(compact)];
  return graphemes.length <= 3;
}

/** The names of the known members among `pending` nodes. */
export function waitingFor(pending: readonly string[] | undefined, names: ReadonlyMap<string, string>): string[] {
  return (pending ?? []).filter((node) => names.has(node)).map((node) => names.get(node)!);
}

/** The local calendar day of a Unix time, as a comparable text. */
function dayKey(at: number): string {
  const d = new Date(at * 1000);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

export function sameDay(a: number, b: number): boolean {
  return dayKey(a) === dayKey(b);
}

export type DayKind = 'today' | 'yesterday' | 'other';

/** Whether `at` lies today, yesterday (the day of now minus 24 hours) or earlier. */
export function dayKind(at: number, now: number = Date.now() / 1000): DayKind {
  if (sameDay(at, now)) return 'today';
  if (sameDay(at, now - 86400)) return 'yesterday';
  return 'other';
}
