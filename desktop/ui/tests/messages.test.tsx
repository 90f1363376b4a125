import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  buildConversations,
  hueOf,
  initials,
  isEmojiOnly,
  messagesOf,
  selectedConversation,
} from '../src/messages/conversations';
import { MessagesView } from '../src/messages/MessagesView';
import type { ChatMessage } from '../src/types';
import { argsOf, backend, NOW, renderIn, resetPageVisibility, setPageHidden } from './helpers';
import { GROUP, makeFixture, NODES, type Fixture } from './fixtures';

const msg = (id: number, at: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id,
  from: NODES.leo,
  group: GROUP.moreau,
  with: '',
  text: `m${id}`,
  at,
  read: true,
  ...extra,
});

describe('conversations', () => {
  const groups = makeFixture(NOW).snapshot.family.groups;

  it('puts groups first, then private ones, each newest first, ties in building order', () => {
    const list = buildConversations(groups, makeFixture(NOW).chat.msgs, 'You');
    expect(list.map((c) => [c.name, c.group, c.direct, c.unread])).toEqual([
      ['Moreau family', GROUP.moreau, false, 3],
      ['Friends', GROUP.friends, false, 0],
      ['Léo', GROUP.moreau, true, 0],
      ['Mamie Jo', GROUP.moreau, true, 0],
      ['Sam', GROUP.friends, true, 0],
    ]);
    expect(list[0].members).toEqual(['You', 'Léo', 'Mamie Jo']);
    expect(list[2].last?.id).toBe(6);
  });

  it('attaches a member of two groups to the first, and leaves out groups where this computer is alone', () => {
    const alone = structuredClone(groups);
    alone.unshift({ name: 'Solo', code: 'SOLO', organizer: true, members: [alone[0].members[0]], invites: [] });
    const list = buildConversations(alone, [], 'You');
    expect(list.find((c) => c.id === 'SOLO')).toBeUndefined();
    expect(list.filter((c) => c.id === NODES.leo)).toHaveLength(1);
    expect(list.find((c) => c.id === NODES.leo)?.group).toBe(GROUP.moreau);
    // Without messages the building order stands.
    expect(list.map((c) => c.name)).toEqual(['Moreau family', 'Friends', 'Léo', 'Mamie Jo', 'Sam']);
  });

  it('takes the later message of two with the same time as the last one', () => {
    const list = buildConversations(groups, [msg(1, 50, { text: 'first' }), msg(2, 50, { text: 'second' }), msg(3, 40)], 'You');
    expect(list[0].last?.text).toBe('second');
  });

  it('orders a pane by time, then by id', () => {
    const messages = [msg(9, 100), msg(3, 100), msg(5, 20), msg(4, 100, { with: NODES.leo })];
    expect(messagesOf(messages, GROUP.moreau).map((m) => m.id)).toEqual([5, 3, 9]);
    expect(messagesOf(messages, NODES.leo).map((m) => m.id)).toEqual([4]);
  });

  it('selects the first group until a choice, and nothing after going back', () => {
    const list = buildConversations(groups, [], 'You');
    expect(selectedConversation(list, undefined)?.id).toBe(GROUP.moreau);
    expect(selectedConversation(list, NODES.sam)?.name).toBe('Sam');
    expect(selectedConversation(list, null)).toBeUndefined();
    expect(selectedConversation(list, 'left-group')).toBeUndefined();
  });

  it.each([
    ['🎂🎉', true],
    ['🎂 🎉', true],
    ['👍🏽', true],
    ['👨‍👩‍👧', true],
    ['❤️❤️❤️', true],
    ['😀😀😀😀', false],
    ['🎂1', false],
    ['#', false],
    ['1️⃣', false],
    ['hi 👋', false],
    ['   ', false],
  ])('%j is emoji only: %s', (text, expected) => {
    expect(isEmojiOnly(text)).toBe(expected);
  });

  it('draws avatars from the id and the name', () => {
    expect(hueOf('ab')).toBe((97 * 31 + 98) % 360);
    expect(hueOf('')).toBe(0);
    expect(initials('mamie jo  la')).toBe('MJ');
    expect(initials('Léo')).toBe('L');
  });
});

describe('messages view', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function mount(change?: (f: Fixture) => void) {
    const b = backend(change);
    const onFamily = vi.fn();
    const view = renderIn(<MessagesView family={b.fixture.snapshot.family} onFamily={onFamily} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    return { ...b, view, onFamily };
  }
  const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
  // The row of the conversation list named `name`.
  const row = (name: string) =>
    screen.getAllByRole('button').find((b) => b.querySelector('span.flex-1.font-bold')?.textContent === name)!;

  it('polls the chat list every second with the last revision, only while shown', async () => {
    const { double, view } = await mount();
    await tick(3000);
    const revs = argsOf(double, 'chat_list').map((a) => a.rev);
    // The first poll, the one after chat_read, then one a second.
    expect(revs[0]).toBe(0);
    expect(revs.slice(1).every((r) => r === 12 || r === 13)).toBe(true);
    expect(revs.length).toBeGreaterThanOrEqual(4);
    view.unmount();
    const count = argsOf(double, 'chat_list').length;
    await tick(5000);
    expect(argsOf(double, 'chat_list')).toHaveLength(count);
  });

  it('does not poll the chat list while the page is hidden, and polls at once when it is shown', async () => {
    try {
      const { double } = await mount();
      await tick(3000);
      const count = argsOf(double, 'chat_list').length;
      setPageHidden(true);
      await tick(60_000);
      expect(argsOf(double, 'chat_list')).toHaveLength(count);
      setPageHidden(false);
      await tick(0);
      expect(argsOf(double, 'chat_list')).toHaveLength(count + 1);
      await tick(1000);
      expect(argsOf(double, 'chat_list')).toHaveLength(count + 2);
    } finally {
      resetPageVisibility();
    }
  });

  it('marks the selected conversation read once', async () => {
    const { double } = await mount();
    await tick(4000);
    expect(argsOf(double, 'chat_read')).toEqual([{ conv: GROUP.moreau }]);
    expect(screen.getByText('I will bake a cake')).toBeTruthy();
    expect(screen.getByText('🎂🎉').className).toContain('text-4xl');
    expect(screen.getByText('I will bake a cake').className).not.toContain('text-4xl');
  });

  it('keeps the unread count when marking fails, and tries again when it changes', async () => {
    const { double } = await mount((f) => f.chat.msgs.forEach((m) => (m.read = m.from === '')));
    double.failWith('chat_read', 'store busy');
    await tick(2000);
    expect(argsOf(double, 'chat_read')).toHaveLength(1);
    double.state.chat.msgs.push(msg(50, NOW - 10, { read: false }));
    double.state.chat.rev += 1;
    await tick(1000);
    expect(argsOf(double, 'chat_read')).toHaveLength(2);
  });

  it('sends a private message trimmed to the member, and nothing for blank text', async () => {
    const { double } = await mount();
    fireEvent.click(row('Sam'));
    const box = screen.getByRole('textbox', { name: 'Private message to Sam' });
    fireEvent.change(box, { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(box, { key: 'Enter' });
    await tick(0);
    expect(argsOf(double, 'chat_send')).toEqual([]);
    fireEvent.change(box, { target: { value: '  Friday?\nAt 8 ' } });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    await tick(0);
    expect(argsOf(double, 'chat_send')).toEqual([]);
    fireEvent.keyDown(box, { key: 'Enter' });
    await tick(0);
    expect(argsOf(double, 'chat_send')).toEqual([{ group: GROUP.friends, to: NODES.sam, text: 'Friday?\nAt 8' }]);
    expect((box as HTMLTextAreaElement).value).toBe('');
    await tick(0);
    expect(screen.getByText('Friday?\nAt 8', { selector: 'p', normalizer: (t) => t })).toBeTruthy();
  });

  it('sends to the whole group with no recipient, and keeps the text when sending fails', async () => {
    const { double } = await mount();
    double.failWith('chat_send', 'message too long');
    const box = screen.getByRole('textbox', { name: 'Message to everyone in Moreau family' });
    fireEvent.change(box, { target: { value: 'Hello all' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await tick(0);
    expect(argsOf(double, 'chat_send')).toEqual([{ group: GROUP.moreau, to: null, text: 'Hello all' }]);
    expect(screen.getByRole('alert').textContent).toBe('message too long');
    expect((box as HTMLTextAreaElement).value).toBe('Hello all');
  });

  it('marks what is waiting for known members, and received otherwise', async () => {
    await mount();
    fireEvent.click(row('Léo'));
    expect(screen.getByRole('img', { name: 'Not received yet by Léo. Delivered automatically when back online.' })).toBeTruthy();
    fireEvent.click(row('Friends'));
    // Pending only for a node that is no longer a member.
    expect(screen.getByRole('img', { name: 'Received' })).toBeTruthy();
  });

  it('shows no conversation after going back, also when new messages arrive', async () => {
    const { double } = await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Conversations' }));
    expect(screen.getByText('Choose a conversation')).toBeTruthy();
    double.state.chat.msgs.push(msg(60, NOW, { text: 'anyone?' }));
    double.state.chat.rev += 1;
    await tick(1000);
    expect(screen.getByText('Choose a conversation')).toBeTruthy();
    expect(within(row('Moreau family')).getByText('Léo: anyone?')).toBeTruthy();
  });

  it('invites to the family tab without a group to talk in', async () => {
    const { onFamily } = await mount((f) => {
      f.snapshot.family.groups = f.snapshot.family.groups.map((g) => ({ ...g, members: g.members.filter((m) => m.me) }));
    });
    expect(screen.getByText('Talk with your family')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open Family & Friends' }));
    expect(onFamily).toHaveBeenCalledOnce();
  });
});
