import { House, MessageCircle, Settings, User } from 'lucide-react';
import type { ReactNode } from 'react';
import { useLang } from '../i18n/lang';
import { cx } from '../ui/cx';

export type Tab = 'personal' | 'family' | 'messages' | 'settings';
export const TAB_KEY = 'ombrik-tab';

/** The tab stored by an earlier visit; `personal` for anything else. */
export function readStoredTab(): Tab {
  try {
    const value = localStorage.getItem(TAB_KEY);
    return value === 'messages' || value === 'family' || value === 'settings' ? value : 'personal';
  } catch {
    return 'personal';
  }
}

export function storeTab(tab: Tab): void {
  try {
    localStorage.setItem(TAB_KEY, tab);
  } catch {
    // Not remembered.
  }
}

export function TabBar({ tab, unread, onChange }: { tab: Tab; unread: number; onChange: (tab: Tab) => void }) {
  const { t } = useLang();
  const tabs: { id: Tab; label: string; icon: ReactNode }[] = [
    { id: 'personal', label: t.tabPersonal, icon: <User /> },
    { id: 'family', label: t.tabFamily, icon: <House /> },
    { id: 'messages', label: t.tabMessages, icon: <MessageCircle /> },
    { id: 'settings', label: t.settings, icon: <Settings /> },
  ];
  return (
    <nav role="tablist" className="bg-muted flex gap-1 rounded-xl p-1">
      {tabs.map((item) => (
        <button
          key={item.id}
          type="button"
          role="tab"
          aria-selected={tab === item.id}
          onClick={() => onChange(item.id)}
          className={cx(
            // Equal widths whatever the labels: each tab grows from nothing and never below it.
            'relative flex min-w-0 flex-1 basis-0 cursor-pointer items-center justify-center gap-2 rounded-lg px-1.5 py-2 text-sm font-bold transition-colors sm:px-2 sm:text-base',
            '[&_svg]:hidden [&_svg]:size-4.5 sm:[&_svg]:block',
            tab === item.id ? 'bg-card text-foreground shadow' : 'text-muted-foreground hover:text-foreground',
          )}
        >
          {item.icon}
          {/* A label too long for its tab takes a second line, then an ellipsis. */}
          <span className="line-clamp-2 min-w-0 text-center leading-tight text-balance wrap-anywhere">
            {item.label}
          </span>
          {item.id === 'messages' && unread > 0 && (
            // On narrow windows the count sits on the tab's corner, so the label keeps its room.
            <span className="absolute -top-1 right-0.5 rounded-full bg-green-600 px-1.5 text-xs leading-5 font-bold text-white sm:static">
              {unread}
            </span>
          )}
        </button>
      ))}
    </nav>
  );
}
