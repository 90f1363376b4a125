// The messages tab: group and private conversations between the family's computers.
import { ArrowLeft, Check, CheckCheck, MessageCircle, SendHorizontal, Smile, Users } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, invoke } from '../bridge';
import { agoText, formatDate, timeText } from '../format';
import { useLang } from '../i18n/lang';
import { useArrivals, useNow } from '../shell/arrivals';
import { useVisiblePoll } from '../shell/poll';
import type { ChatList, ChatMessage, FamilySnapshot } from '../types';
import { Button } from '../ui/Button';
import { Card, IconDisc } from '../ui/Card';
import { cx } from '../ui/cx';
import {
  buildConversations,
  dayKind,
  hueOf,
  initials,
  isEmojiOnly,
  messagesOf,
  nodeNames,
  sameDay,
  selectedConversation,
  waitingFor,
  type Conversation,
} from './conversations';
import { EmojiPanel } from './EmojiPanel';

export const CHAT_PERIOD_MS = 1000;
export const MESSAGE_LIMIT = 4000;
const COMPOSER_MAX_HEIGHT = 144;
const LIST_DATE = { day: 'numeric', month: 'short' } as const;
const DAY_DATE = { weekday: 'long', day: 'numeric', month: 'long' } as const;

function ConversationAvatar({ conversation }: { conversation: Conversation }) {
  return (
    <span
      className="relative flex size-10 shrink-0 items-center justify-center rounded-full text-sm font-bold text-white"
      style={{ background: `oklch(0.62 0.13 ${hueOf(conversation.id)})` }}
      aria-hidden="true"
    >
      {conversation.direct ? initials(conversation.name) : <Users className="size-5" />}
      {conversation.direct && conversation.online && (
        <span className="border-card absolute right-0 bottom-0 size-3 rounded-full border-2 bg-green-500" />
      )}
    </span>
  );
}

// The two texts below move on with time: their users are drawn again at each poll.
function useStatusText() {
  const { t, lang } = useLang();
  useArrivals();
  return (c: Conversation) =>
    c.online ? t.familyOnline : c.seen ? t.familySeen(agoText(c.seen, lang)) : t.familyOffline;
}

function useListTime() {
  const { t, lang } = useLang();
  useArrivals();
  return (at: number) => {
    const kind = dayKind(at);
    if (kind === 'today') return timeText(at, lang);
    if (kind === 'yesterday') return t.chatYesterday;
    return formatDate(at, lang, LIST_DATE);
  };
}

function ConversationRow({
  conversation,
  selected,
  names,
  onSelect,
}: {
  conversation: Conversation;
  selected: boolean;
  names: ReadonlyMap<string, string>;
  onSelect: () => void;
}) {
  const { t } = useLang();
  const status = useStatusText();
  const listTime = useListTime();
  const last = conversation.last;
  let preview: string;
  if (last && last.from) {
    preview = conversation.direct ? last.text : t.chatFrom(names.get(last.from) ?? '?', last.text);
  } else if (last) {
    preview = t.chatFrom(t.chatYou, last.text);
  } else {
    preview = conversation.direct ? status(conversation) : (conversation.members ?? []).join(', ');
  }
  const waiting = conversation.unread > 0;
  return (
    <button
      type="button"
      aria-current={selected ? 'true' : undefined}
      onClick={onSelect}
      className={cx(
        'flex w-full cursor-pointer items-center gap-3 rounded-lg px-2.5 py-2 text-left',
        selected ? 'bg-muted' : conversation.direct ? 'hover:bg-muted/60' : 'bg-primary/8 hover:bg-muted/60',
      )}
    >
      <ConversationAvatar conversation={conversation} />
      <span className="min-w-0 flex-1">
        <span className="flex items-baseline gap-2">
          <span className={cx('min-w-0 flex-1 font-bold', conversation.direct ? 'truncate' : 'line-clamp-2')}>
            {conversation.name}
          </span>
          {last && (
            <span className={cx('shrink-0 text-xs', waiting ? 'font-bold text-green-600' : 'text-muted-foreground')}>
              {listTime(last.at)}
            </span>
          )}
        </span>
        <span className="flex items-center gap-2">
          <span className="text-muted-foreground min-w-0 flex-1 truncate text-sm">{preview}</span>
          {waiting && (
            <span className="rounded-full bg-green-600 px-1.5 text-xs leading-5 font-bold text-white">
              {conversation.unread}
            </span>
          )}
        </span>
      </span>
    </button>
  );
}

function Composer({ conversation, onSent }: { conversation: Conversation; onSent: () => void }) {
  const { t } = useLang();
  const [text, setText] = useState('');
  const [pickerOpen, setPickerOpen] = useState(false);
  const [error, setError] = useState('');
  const area = useRef<HTMLTextAreaElement>(null);
  const caret = useRef<number | null>(null);

  useEffect(() => area.current?.focus(), []);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, COMPOSER_MAX_HEIGHT)}px`;
    if (caret.current !== null) {
      el.focus();
      el.setSelectionRange(caret.current, caret.current);
      caret.current = null;
    }
  }, [text]);

  const send = async () => {
    const trimmed = text.trim();
    if (!trimmed) return;
    try {
      await invoke('chat_send', {
        group: conversation.group,
        to: conversation.direct ? conversation.id : null,
        text: trimmed,
      });
      setText('');
      setError('');
      setPickerOpen(false);
      onSent();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    } else if (e.key === 'Escape') {
      setPickerOpen(false);
    }
  };
  const insert = (emoji: string) => {
    const el = area.current;
    const start = el?.selectionStart ?? text.length;
    const end = el?.selectionEnd ?? text.length;
    caret.current = start + emoji.length;
    setText(text.slice(0, start) + emoji + text.slice(end));
  };
  const label = conversation.direct ? t.chatWriteOne(conversation.name) : t.chatWriteAll(conversation.name);
  return (
    <div className="relative flex flex-col gap-2 border-t p-3">
      {pickerOpen && (
        <div className="absolute right-0 bottom-full left-0 z-20 p-2 md:right-auto">
          <EmojiPanel onPick={insert} onClose={() => setPickerOpen(false)} />
        </div>
      )}
      {error && (
        <p role="alert" className="text-destructive ui-selectable text-sm font-semibold">
          {error}
        </p>
      )}
      <div className="flex items-end gap-2">
        <Button
          variant="ghost"
          size="icon"
          aria-label={t.chatEmoji}
          title={t.chatEmoji}
          aria-expanded={pickerOpen}
          onClick={() => setPickerOpen((open) => !open)}
        >
          <Smile className="size-5" />
        </Button>
        <textarea
          ref={area}
          rows={1}
          value={text}
          maxLength={MESSAGE_LIMIT}
          placeholder={label}
          aria-label={label}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          className="border-input bg-background/60 placeholder:text-muted-foreground focus-visible:ring-ring/40 max-h-36 min-h-10 flex-1 resize-none overflow-y-auto rounded-2xl border px-4 py-2 outline-none focus-visible:ring-3"
        />
        <Button
          size="icon"
          className="rounded-full"
          aria-label={t.chatSend}
          title={t.chatSend}
          disabled={!text.trim()}
          onClick={() => void send()}
        >
          <SendHorizontal className="size-5" />
        </Button>
      </div>
    </div>
  );
}

function MessageBubble({
  message,
  previous,
  conversation,
  names,
}: {
  message: ChatMessage;
  previous: ChatMessage | undefined;
  conversation: Conversation;
  names: ReadonlyMap<string, string>;
}) {
  const { t, lang } = useLang();
  const mine = !message.from;
  const opensDay = !previous || !sameDay(previous.at, message.at);
  const newSender = !previous || (previous.from ?? '') !== (message.from ?? '');
  const showSender = !conversation.direct && !mine && (opensDay || newSender);
  const waiting = mine ? waitingFor(message.pending, names) : [];
  const kind = useNow((now) => dayKind(message.at, now));
  const dayLabel =
    kind === 'today' ? t.chatToday : kind === 'yesterday' ? t.chatYesterday : formatDate(message.at, lang, DAY_DATE);
  return (
    <>
      {opensDay && (
        <div className="my-2 flex justify-center">
          <span className="bg-card/90 text-muted-foreground rounded-md px-2.5 py-0.5 text-xs font-bold shadow-sm">
            {dayLabel}
          </span>
        </div>
      )}
      <div className={cx('flex', mine ? 'justify-end' : 'justify-start', !opensDay && newSender && 'mt-2')}>
        <div
          className={cx(
            'max-w-[80%] rounded-lg px-2.5 py-1.5 shadow-sm',
            mine ? 'bg-bubble-mine text-[#111b21] dark:text-[#e9edef]' : 'bg-card text-card-foreground',
          )}
        >
          {showSender && (
            <p className="text-xs font-bold" style={{ color: `oklch(0.55 0.15 ${hueOf(message.from ?? '')})` }}>
              {names.get(message.from ?? '') ?? '?'}
            </p>
          )}
          <p
            className={cx(
              'ui-selectable break-words whitespace-pre-wrap',
              isEmojiOnly(message.text) ? 'text-4xl leading-tight' : 'text-[0.95rem]',
            )}
          >
            {message.text}
          </p>
          <p className="mt-0.5 flex items-center justify-end gap-1 text-[0.7rem] opacity-70">
            {timeText(message.at, lang)}
            {mine &&
              (waiting.length > 0 ? (
                <Check className="size-3.5" role="img" aria-label={t.chatWaiting(waiting.join(', '))}>
                  <title>{t.chatWaiting(waiting.join(', '))}</title>
                </Check>
              ) : (
                <CheckCheck className="size-3.5 text-sky-500" role="img" aria-label={t.chatDelivered}>
                  <title>{t.chatDelivered}</title>
                </CheckCheck>
              ))}
          </p>
        </div>
      </div>
    </>
  );
}

function ConversationPane({
  conversation,
  messages,
  names,
  onBack,
  onSent,
}: {
  conversation: Conversation;
  messages: readonly ChatMessage[];
  names: ReadonlyMap<string, string>;
  onBack: () => void;
  onSent: () => void;
}) {
  const { t } = useLang();
  const status = useStatusText();
  const list = useMemo(() => messagesOf(messages, conversation.id), [messages, conversation.id]);
  const scroller = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [list.length]);
  return (
    <div className="flex min-h-0 min-w-0 flex-1 flex-col">
      <div className={cx('flex items-center gap-3 border-b px-3 py-2.5', !conversation.direct && 'bg-primary/10')}>
        <Button variant="ghost" size="icon-sm" className="md:hidden" aria-label={t.chatBack} title={t.chatBack} onClick={onBack}>
          <ArrowLeft className="size-5" />
        </Button>
        <ConversationAvatar conversation={conversation} />
        <div className="min-w-0">
          <p className="truncate font-bold">{conversation.name}</p>
          <p className="text-muted-foreground truncate text-sm">
            {conversation.direct
              ? `${t.chatPrivate} · ${status(conversation)}`
              : t.chatReadByAll((conversation.members ?? []).join(', '))}
          </p>
        </div>
      </div>
      <div ref={scroller} className="bg-wallpaper flex-1 overflow-y-auto px-3 py-2">
        {list.length === 0 ? (
          <div className="flex h-full items-center justify-center">
            <span className="bg-card/90 text-muted-foreground rounded-lg px-3 py-1.5 text-sm shadow-sm">{t.chatEmpty}</span>
          </div>
        ) : (
          list.map((message, i) => (
            <MessageBubble
              key={message.id}
              message={message}
              previous={list[i - 1]}
              conversation={conversation}
              names={names}
            />
          ))
        )}
      </div>
      <Composer conversation={conversation} onSent={onSent} />
    </div>
  );
}

export function MessagesView({ family, onFamily }: { family: FamilySnapshot; onFamily: () => void }) {
  const { t } = useLang();
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  // The revision of the last answer; sent with the next poll, drawn nowhere.
  const rev = useRef(0);
  const [choice, setChoice] = useState<string | null | undefined>(undefined);

  const poll = useCallback(() => {
    invoke<ChatList | null>('chat_list', { rev: rev.current }).then(
      (answer) => {
        if (!answer) return;
        rev.current = answer.rev;
        setMessages(answer.msgs);
      },
      () => {
        // Kept as it is; the next poll comes a second later.
      },
    );
  }, []);

  useVisiblePoll(poll, CHAT_PERIOD_MS);

  const conversations = useMemo(
    () => buildConversations(family.groups, messages, t.chatYou),
    [family.groups, messages, t.chatYou],
  );
  const names = useMemo(() => nodeNames(family.groups), [family.groups]);
  const selected = selectedConversation(conversations, choice);
  const selectedId = selected?.id;
  const selectedUnread = selected?.unread ?? 0;

  useEffect(() => {
    if (!selectedId || selectedUnread <= 0) return;
    invoke('chat_read', { conv: selectedId }).then(poll, () => {
      // Sent again when the count changes.
    });
  }, [selectedId, selectedUnread, poll]);

  if (conversations.length === 0) {
    return (
      <Card className="flex flex-col items-center gap-3 p-8 text-center">
        <IconDisc className="size-14 [&_svg]:size-7">
          <MessageCircle />
        </IconDisc>
        <h2 className="text-xl font-bold">{t.chatNoGroupTitle}</h2>
        <p className="text-muted-foreground max-w-prose">{t.chatNoGroup}</p>
        <Button onClick={onFamily}>{t.chatGoFamily}</Button>
      </Card>
    );
  }

  const groupsList = conversations.filter((c) => !c.direct);
  const privateList = conversations.filter((c) => c.direct);
  const row = (c: Conversation) => (
    <li key={c.id}>
      <ConversationRow conversation={c} selected={c.id === selectedId} names={names} onSelect={() => setChoice(c.id)} />
    </li>
  );
  return (
    <Card className="flex h-[70vh] min-h-96 overflow-hidden">
      <div
        className={cx(
          'flex min-h-0 w-full flex-col overflow-y-auto p-2 md:w-72 md:shrink-0 md:border-r',
          selected ? 'hidden md:flex' : 'flex',
        )}
      >
        <h3 className="text-muted-foreground px-2.5 pt-1 pb-1.5 text-xs font-bold uppercase">{t.chatToEveryone}</h3>
        <ul className="flex flex-col gap-0.5">{groupsList.map(row)}</ul>
        {privateList.length > 0 && (
          <>
            <h3 className="text-muted-foreground px-2.5 pt-3 pb-1.5 text-xs font-bold uppercase">{t.chatPrivateTitle}</h3>
            <ul className="flex flex-col gap-0.5">{privateList.map(row)}</ul>
          </>
        )}
      </div>
      {selected ? (
        <ConversationPane
          key={selected.id}
          conversation={selected}
          messages={messages}
          names={names}
          onBack={() => setChoice(null)}
          onSent={poll}
        />
      ) : (
        <div className="text-muted-foreground bg-wallpaper hidden flex-1 items-center justify-center md:flex">{t.chatPick}</div>
      )}
    </Card>
  );
}

