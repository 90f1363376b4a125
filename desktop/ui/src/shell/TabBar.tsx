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
            'flex flex-1 cursor-pointer items-center justify-center gap-2 rounded-lg px-2 py-2 text-sm font-bold transition-colors sm:text-base',
            '[&_svg]:hidden [&_svg]:size-4.5 sm:[&_svg]:block',
            tab === item.id ? 'bg-card text-foreground shadow' : 'text-muted-foreground hover:text-foreground',
          )}
        >
          {item.icon}
          <span className="truncate">{item.label}</span>
          {item.id === 'messages' && unread > 0 && (
            <span className="rounded-full bg-green-600 px-1.5 text-xs leading-5 font-bold text-white">{unread}</span>
          )}
        </button>
      ))}
    </nav>
  );
}
