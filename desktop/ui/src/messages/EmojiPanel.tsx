// The emoji picker of the composer, fed from the emoji data among the page's own assets.
import { EmojiPicker } from 'frimousse';
import { useLang } from '../i18n/lang';

export const EMOJIBASE_URL = '/emojibase';

export function EmojiPanel({ onPick, onClose }: { onPick: (emoji: string) => void; onClose: () => void }) {
  const { t, lang } = useLang();
  return (
    <EmojiPicker.Root
      locale={lang}
      columns={8}
      emojibaseUrl={EMOJIBASE_URL}
      onEmojiSelect={({ emoji }) => onPick(emoji)}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          onClose();
        }
      }}
      className="bg-popover text-popover-foreground isolate flex h-80 w-full flex-col rounded-xl border shadow-lg md:w-80"
    >
      <EmojiPicker.Search
        placeholder={t.chatEmojiSearch}
        aria-label={t.chatEmojiSearch}
        className="border-input bg-background/60 mx-2 mt-2 h-9 rounded-md border px-3 text-sm outline-none"
      />
      <EmojiPicker.Viewport className="relative flex-1 outline-none">
        <EmojiPicker.Loading className="text-muted-foreground absolute inset-0 flex items-center justify-center text-sm">
          {t.chatLoading}
        </EmojiPicker.Loading>
        <EmojiPicker.Empty className="text-muted-foreground absolute inset-0 flex items-center justify-center text-sm">
          {t.chatEmojiNone}
        </EmojiPicker.Empty>
        <EmojiPicker.List
          className="pb-1.5 select-none"
          components={{
            CategoryHeader: ({ category, ...props }) => (
              <div className="bg-popover text-muted-foreground px-3 pt-3 pb-1.5 text-xs font-bold" {...props}>
                {category.label}
              </div>
            ),
            Row: ({ children, ...props }) => (
              <div className="scroll-my-1.5 px-1.5" {...props}>
                {children}
              </div>
            ),
            Emoji: ({ emoji, ...props }) => (
              <button
                className="data-[active]:bg-accent flex size-9 items-center justify-center rounded-md text-xl"
                aria-label={emoji.label}
                {...props}
              >
                {emoji.emoji}
              </button>
            ),
          }}
        />
      </EmojiPicker.Viewport>
    </EmojiPicker.Root>
  );
}
