// Every word the page shows, in English, French and Spanish. Functions take texts already
// formatted by the caller, except the count of a plural function.

type T1 = (a: string) => string;
type T2 = (a: string, b: string) => string;

export interface Texts {
  name: string;
  units: readonly [string, string, string, string, string];
  quote: T1;
  cancel: string;
  close: string;
  save: string;
  tagline: string;
  updateAvailable: T1;
  updateNow: string;
  updating: string;
  starting: string;
  online: string;
  offline: T1;
  hostError: T1;
  welcomeTitle: string;
  welcomeText: string;
  shareWhatTitle: string;
  shareWhatText: string;
  chooseFolder: string;
  whoIsConnected: string;
  totalSent: (count: number, countText: string, size: string) => string;
  peerLine: (since: string, sent: string, rate: string) => string;
  reading: T1;
  invite: string;
  stopShare: string;
  stopShareTitle: T1;
  stopShareText: string;
  rightsBrowseDownload: string;
  rightsBrowse: string;
  noExpiry: string;
  expired: string;
  expires: T1;
  revoke: string;
  revokeTitle: T1;
  revokeText: string;
  noInvites: string;
  whoFor: string;
  namePlaceholder: string;
  browse: string;
  browseHint: string;
  download: string;
  downloadHint: string;
  readOnly: string;
  expiry: string;
  expiryNone: string;
  expiry24h: string;
  expiry7d: string;
  expiry30d: string;
  createLink: string;
  linkReady: T1;
  inviteLink: string;
  copied: string;
  copyLink: string;
  sendWhatsApp: string;
  shownOnce: string;
  instanceLabel: string;
  instanceSaved: T1;
  settings: string;
  tabPersonal: string;
  tabFamily: string;
  recentTitle: string;
  recentLine: (invite: string, share: string, size: string, ago: string) => string;
  language: string;
  languageSystem: string;
  autostart: string;
  noSleep: string;
  family: string;
  familyIntro: string;
  familyText: string;
  familyCount: (count: number) => string;
  familyCode: string;
  familyCreateTitle: string;
  familyCreateAnother: string;
  familyTabGroups: string;
  familyGroupName: string;
  familyGroupNamePlaceholder: string;
  familyMyName: string;
  familyMyNamePlaceholder: string;
  familyCreate: string;
  familyJoinTitle: string;
  familyJoinHint: string;
  familyInviteCode: string;
  familyJoin: string;
  familyJoined: T1;
  familyThisComputer: string;
  familyOnline: string;
  familyOffline: string;
  familySeen: T1;
  familyOrganizer: string;
  familyBrowse: (count: number) => string;
  familyRemove: string;
  familyRemoveTitle: T1;
  familyRemoveText: string;
  familyLeave: string;
  familyLeaveTitle: string;
  familyLeaveText: string;
  familyDelete: string;
  familyDeleteTitle: string;
  familyDeleteText: string;
  familyTabMembers: string;
  familyTabFolders: string;
  familyTheirs: string;
  familyTheirsHint: string;
  familyNobodyElse: string;
  familyMine: string;
  familyMineTo: T1;
  familyMineEmpty: string;
  familyMineHint: string;
  familyStopTitle: T1;
  familyStopText: string;
  familySharesOf: T1;
  familyRefresh: string;
  familyNotOnline: string;
  familyListFrom: T1;
  familyNoList: string;
  familyPath: string;
  familyAllShares: string;
  familySearch: string;
  familyDownloadFolder: string;
  familyDownloadAll: string;
  familyIncomplete: string;
  familyNothingFound: string;
  familyEmpty: string;
  familyDownload: string;
  familyDownloadLater: string;
  familyInvites: string;
  familyInvitePending: string;
  familyInviteSent: string;
  familyInviteExpired: string;
  familyResend: string;
  familyInviteUntil: T1;
  familyCancelInvite: string;
  familyInvite: string;
  familyInviteHint: string;
  familyInviteName: string;
  familyInviteEmail: string;
  familyInviteMailed: T1;
  familyInviteCreate: string;
  familyInviteReady: T1;
  familyInviteCodes: T2;
  familyInviteOnce: string;
  familyDownloads: string;
  familyNoDownloads: string;
  familyDownloadsHint: string;
  familyWaiting: T1;
  familyDone: string;
  familyChanged: string;
  familyFailed: T1;
  familyOpen: string;
  familyClear: string;
  familyLabel: string;
  tabMessages: string;
  chatNoGroupTitle: string;
  chatNoGroup: string;
  chatGoFamily: string;
  chatPick: string;
  chatEmpty: string;
  chatToEveryone: string;
  chatPrivateTitle: string;
  chatPrivate: string;
  chatReadByAll: T1;
  chatWriteAll: T1;
  chatWriteOne: T1;
  chatSend: string;
  chatEmoji: string;
  chatEmojiSearch: string;
  chatEmojiNone: string;
  chatLoading: string;
  chatBack: string;
  chatYou: string;
  chatFrom: T2;
  chatYesterday: string;
  chatToday: string;
  chatWaiting: T1;
  chatDelivered: string;
}

export type Lang = 'en' | 'fr' | 'es';

const en: Texts = {
  name: 'English',
  units: ['B', 'KB', 'MB', 'GB', 'TB'],
  quote: (s) => `“${s}”`,
  cancel: 'Cancel',
  close: 'Close',
  save: 'Save',
  tagline: 'Your folders, shared with family, from this computer.',
  updateAvailable: (v) => `New version ${v} available`,
  updateNow: 'Update',
  updating: 'Updating…',
  starting: 'starting…',
  online: 'Online',
  offline: (d) => `offline: ${d}`,
  hostError: (d) => `error: ${d}`,
  welcomeTitle: 'Welcome! One last step',
  welcomeText: 'Enter the address of your instance. Without it, invitation links lead nowhere.',
  shareWhatTitle: 'What would you like to share?',
  shareWhatText: 'Files stay on this computer. Closing the window keeps Ombrik Share running in the menu bar.',
  chooseFolder: 'Choose a folder',
  whoIsConnected: 'Who is connected?',
  totalSent: (n, count, size) => `Since installation: ${count} file${n === 1 ? '' : 's'} sent, ${size} in total`,
  peerLine: (since, sent, rate) => `since ${since} · ${sent} sent · ${rate}/s`,
  reading: (names) => ` · downloading: ${names}`,
  invite: 'Invite someone',
  stopShare: 'Stop sharing',
  stopShareTitle: (s) => `Stop sharing “${s}”?`,
  stopShareText: 'All its invitations will be revoked and connected guests disconnected. Your files stay untouched.',
  rightsBrowseDownload: 'browse + download',
  rightsBrowse: 'browse',
  noExpiry: 'no expiry',
  expired: 'expired',
  expires: (r) => `expires ${r}`,
  revoke: 'Revoke',
  revokeTitle: (s) => `Revoke “${s}”?`,
  revokeText: 'The link will stop working immediately and the person will be disconnected.',
  noInvites: 'No active invitations.',
  whoFor: 'Who is this link for?',
  namePlaceholder: 'e.g. Grandma, Family - 2026 photos',
  browse: 'Browse',
  browseHint: 'to see names, sizes and dates',
  download: 'Download',
  downloadHint: 'to get the files',
  readOnly: 'Read-only: the guest cannot upload, edit or delete anything.',
  expiry: 'Expiry',
  expiryNone: 'No expiry',
  expiry24h: '24 hours',
  expiry7d: '7 days',
  expiry30d: '30 days',
  createLink: 'Create link',
  linkReady: (s) => `The link for “${s}” is ready!`,
  inviteLink: 'Invitation link',
  copied: 'Copied',
  copyLink: 'Copy link',
  sendWhatsApp: 'Send via WhatsApp',
  shownOnce: 'This link is shown only once: its secret is not kept on this computer.',
  instanceLabel: 'Instance address (the server that relays connections and serves the guest page)',
  instanceSaved: (a) =>
    `Instance set: ${a}. Invitations created before this change keep the previous address: create them again.`,
  settings: 'Settings',
  tabPersonal: 'Personal',
  tabFamily: 'Family & Friends',
  recentTitle: 'Last downloads',
  recentLine: (a, b, c, d) => `${a} · ${b} · ${c} · ${d}`,
  language: 'Language',
  languageSystem: 'System language',
  autostart: 'Launch Ombrik Share at login',
  noSleep: 'While an invitation is active, the computer does not go to sleep (the screen can turn off).',
  family: 'Family sharing',
  familyIntro: "The computers in a group, yours included, see each other's shared folders without invitations.",
  familyText: 'Everyone sees the folders the others make visible to the family, even when their computer is off.',
  familyCount: (n) => `${n} ${n <= 1 ? 'computer' : 'computers'}`,
  familyCode: 'Family code',
  familyCreateTitle: 'Create your family group',
  familyCreateAnother: 'Create another group',
  familyTabGroups: 'Groups',
  familyGroupName: 'Group name',
  familyGroupNamePlaceholder: 'e.g. Martin family',
  familyMyName: 'Your first name',
  familyMyNamePlaceholder: 'e.g. Dad',
  familyCreate: 'Create the group',
  familyJoinTitle: 'Join a family group',
  familyJoinHint: 'Type the two codes from your invitation, or paste the invitation link into either field.',
  familyInviteCode: 'Invitation code',
  familyJoin: 'Join',
  familyJoined: (s) => `Welcome to “${s}”!`,
  familyThisComputer: 'this computer',
  familyOnline: 'online',
  familyOffline: 'offline',
  familySeen: (a) => `offline, seen ${a}`,
  familyOrganizer: 'organizer',
  familyBrowse: (n) => `${n} ${n === 1 ? 'folder' : 'folders'}`,
  familyRemove: 'Remove',
  familyRemoveTitle: (s) => `Remove “${s}” from the group?`,
  familyRemoveText: 'This computer loses access to the family shares, and its own are no longer visible to the group.',
  familyLeave: 'Leave the group',
  familyLeaveTitle: 'Leave the family group?',
  familyLeaveText: "The family's shared folders will no longer be visible on this computer.",
  familyDelete: 'Delete the group',
  familyDeleteTitle: 'Delete the family group?',
  familyDeleteText: 'Every member loses access right away. You can create a new group later.',
  familyTabMembers: 'Members',
  familyTabFolders: 'Folders',
  familyTheirs: 'Folders of the family',
  familyTheirsHint: 'Folders the other members make visible. Their list stays visible even when their computer is off.',
  familyNobodyElse: 'No other member yet. Invite your loved ones in Members.',
  familyMine: 'Your folders visible to the family',
  familyMineTo: (s) => `Your folders visible to ${s}`,
  familyMineEmpty: 'No folder shared yet.',
  familyMineHint: 'Members of the group see them without an invitation and download them when this computer is on.',
  familyStopTitle: (s) => `Stop sharing “${s}” with the family?`,
  familyStopText: 'Members of the group will no longer see this folder. Your files stay untouched.',
  familySharesOf: (s) => `${s}’s folders`,
  familyRefresh: 'Refresh',
  familyNotOnline:
    'This computer is off or offline. You see the last list received: downloads start as soon as it is back.',
  familyListFrom: (d) => `list from ${d}`,
  familyNoList: 'No list received yet: it will appear the next time both computers are on at the same time.',
  familyPath: 'Location',
  familyAllShares: 'All folders',
  familySearch: 'Search in this folder',
  familyDownloadFolder: 'Download this folder',
  familyDownloadAll: 'Download everything',
  familyIncomplete: 'list truncated (very large share)',
  familyNothingFound: 'Nothing found.',
  familyEmpty: 'Empty folder.',
  familyDownload: 'Download',
  familyDownloadLater: 'Download when available',
  familyInvites: 'Invitations',
  familyInvitePending: 'Pending',
  familyInviteSent: 'Sent by email',
  familyInviteExpired: 'Expired',
  familyResend: 'Resend',
  familyInviteUntil: (d) => `valid until ${d}`,
  familyCancelInvite: 'Cancel',
  familyInvite: 'Invite a loved one',
  familyInviteHint: 'Each invitation can be used only once, within 7 days.',
  familyInviteName: 'Their first name',
  familyInviteEmail: 'Their email (optional)',
  familyInviteMailed: (e) => `Invitation sent by email to ${e}.`,
  familyInviteCreate: 'Create the invitation',
  familyInviteReady: (s) => `The invitation for “${s}” is ready!`,
  familyInviteCodes: (f, i) => `Family code ${f} · invitation code ${i}`,
  familyInviteOnce: 'The invitation can be used once, within 7 days. The link contains both codes.',
  familyDownloads: 'Downloads',
  familyNoDownloads: 'No download yet. Open the Folders tab to download from your family.',
  familyDownloadsHint: 'Files received from the family go to Downloads › Ombrik Share.',
  familyWaiting: (s) => `waiting for ${s}'s computer`,
  familyDone: 'received',
  familyChanged: 'received (the file had changed: current version)',
  familyFailed: (e) => `failed: ${e}`,
  familyOpen: 'Open',
  familyClear: 'Remove',
  familyLabel: 'family',
  tabMessages: 'Messages',
  chatNoGroupTitle: 'Talk with your family',
  chatNoGroup:
    'Messages go straight from computer to computer between the members of your family groups, with no server in between. Create or join a group in Family & Friends.',
  chatGoFamily: 'Open Family & Friends',
  chatPick: 'Choose a conversation',
  chatEmpty: 'No messages yet. Say hello!',
  chatToEveryone: 'To everyone',
  chatPrivateTitle: 'Private messages',
  chatPrivate: 'Private',
  chatReadByAll: (s) => `Everyone reads: ${s}`,
  chatWriteAll: (s) => `Message to everyone in ${s}`,
  chatWriteOne: (s) => `Private message to ${s}`,
  chatSend: 'Send',
  chatEmoji: 'Emoji',
  chatEmojiSearch: 'Search',
  chatEmojiNone: 'No emoji found',
  chatLoading: 'Loading…',
  chatBack: 'Conversations',
  chatYou: 'You',
  chatFrom: (a, b) => `${a}: ${b}`,
  chatYesterday: 'Yesterday',
  chatToday: 'Today',
  chatWaiting: (s) => `Not received yet by ${s}. Delivered automatically when back online.`,
  chatDelivered: 'Received',
};

const fr: Texts = {
  name: 'Français',
  units: ['o', 'Ko', 'Mo', 'Go', 'To'],
  quote: (s) => `« ${s} »`,
  cancel: 'Annuler',
  close: 'Fermer',
  save: 'Enregistrer',
  tagline: 'Vos dossiers, partagés en famille, depuis cet ordinateur.',
  updateAvailable: (v) => `Nouvelle version ${v} disponible`,
  updateNow: 'Mettre à jour',
  updating: 'Mise à jour…',
  starting: 'démarrage…',
  online: 'En ligne',
  offline: (d) => `hors ligne : ${d}`,
  hostError: (d) => `erreur : ${d}`,
  welcomeTitle: 'Bienvenue ! Une dernière étape',
  welcomeText: 'Saisissez l’adresse de votre instance. Sans elle, les liens d’invitation ne mènent nulle part.',
  shareWhatTitle: 'Que voulez-vous partager ?',
  shareWhatText:
    'Les fichiers restent sur cet ordinateur. Fermer la fenêtre laisse Ombrik Share actif dans la barre des menus.',
  chooseFolder: 'Choisir un dossier',
  whoIsConnected: 'Qui est connecté ?',
  totalSent: (n, count, size) => {
    const s = n >= 2 ? 's' : '';
    return `Depuis l’installation : ${count} fichier${s} envoyé${s}, ${size} au total`;
  },
  peerLine: (since, sent, rate) => `depuis ${since} · ${sent} envoyés · ${rate}/s`,
  reading: (names) => ` · en cours : ${names}`,
  invite: 'Inviter quelqu’un',
  stopShare: 'Arrêter le partage',
  stopShareTitle: (s) => `Arrêter le partage « ${s} » ?`,
  stopShareText:
    'Toutes ses invitations seront révoquées et les invités connectés déconnectés. Vos fichiers restent intacts.',
  rightsBrowseDownload: 'parcourir + télécharger',
  rightsBrowse: 'parcourir',
  noExpiry: 'sans expiration',
  expired: 'expirée',
  expires: (r) => `expire ${r}`,
  revoke: 'Révoquer',
  revokeTitle: (s) => `Révoquer « ${s} » ?`,
  revokeText: 'Le lien cessera de fonctionner immédiatement et la personne sera déconnectée.',
  noInvites: 'Aucune invitation active.',
  whoFor: 'Pour qui est ce lien ?',
  namePlaceholder: 'ex. Mamie, Famille - photos 2026',
  browse: 'Parcourir',
  browseHint: 'pour voir les noms, tailles et dates',
  download: 'Télécharger',
  downloadHint: 'pour récupérer les fichiers',
  readOnly: 'Lecture seule : l’invité ne peut rien déposer, modifier ni supprimer.',
  expiry: 'Expiration',
  expiryNone: 'Sans expiration',
  expiry24h: '24 heures',
  expiry7d: '7 jours',
  expiry30d: '30 jours',
  createLink: 'Créer le lien',
  linkReady: (s) => `Le lien pour « ${s} » est prêt !`,
  inviteLink: 'Lien d’invitation',
  copied: 'Copié',
  copyLink: 'Copier le lien',
  sendWhatsApp: 'Envoyer par WhatsApp',
  shownOnce: 'Ce lien n’est affiché qu’une fois : son secret n’est pas conservé sur cet ordinateur.',
  instanceLabel: 'Adresse de l’instance (le serveur qui relaie les connexions et sert la page des invités)',
  instanceSaved: (a) =>
    `Instance réglée : ${a}. Les invitations créées avant ce réglage gardent l’adresse précédente : recréez-les.`,
  settings: 'Réglages',
  tabPersonal: 'Personnel',
  tabFamily: 'Famille et amis',
  recentTitle: 'Derniers téléchargements',
  recentLine: (a, b, c, d) => `${a} · ${b} · ${c} · ${d}`,
  language: 'Langue',
  languageSystem: 'Langue du système',
  autostart: 'Lancer Ombrik Share à l’ouverture de session',
  noSleep: 'Tant qu’une invitation est active, l’ordinateur ne se met pas en veille (l’écran peut s’éteindre).',
  family: 'Partage familial',
  familyIntro:
    'Les ordinateurs d’un groupe, le vôtre compris, voient les dossiers partagés des autres sans invitation.',
  familyText:
    'Chacun voit les dossiers que les autres rendent visibles à la famille, même quand leur ordinateur est éteint.',
  familyCount: (n) => `${n} ${n <= 1 ? 'ordinateur' : 'ordinateurs'}`,
  familyCode: 'Code familial',
  familyCreateTitle: 'Créez votre groupe familial',
  familyCreateAnother: 'Créer un autre groupe',
  familyTabGroups: 'Groupes',
  familyGroupName: 'Nom du groupe',
  familyGroupNamePlaceholder: 'ex. Famille Martin',
  familyMyName: 'Votre prénom',
  familyMyNamePlaceholder: 'ex. Papa',
  familyCreate: 'Créer le groupe',
  familyJoinTitle: 'Rejoindre un groupe familial',
  familyJoinHint:
    'Saisissez les deux codes de votre invitation, ou collez le lien d’invitation dans l’un des deux champs.',
  familyInviteCode: 'Code d’invitation',
  familyJoin: 'Rejoindre',
  familyJoined: (s) => `Bienvenue dans « ${s} » !`,
  familyThisComputer: 'cet ordinateur',
  familyOnline: 'en ligne',
  familyOffline: 'hors ligne',
  familySeen: (a) => `hors ligne, vu ${a}`,
  familyOrganizer: 'organisateur',
  familyBrowse: (n) => `${n} ${n <= 1 ? 'dossier' : 'dossiers'}`,
  familyRemove: 'Retirer',
  familyRemoveTitle: (s) => `Retirer « ${s} » du groupe ?`,
  familyRemoveText:
    'Cet ordinateur perd l’accès aux partages de la famille, et les siens ne sont plus visibles par le groupe.',
  familyLeave: 'Quitter le groupe',
  familyLeaveTitle: 'Quitter le groupe familial ?',
  familyLeaveText: 'Les dossiers partagés de la famille ne seront plus visibles sur cet ordinateur.',
  familyDelete: 'Supprimer le groupe',
  familyDeleteTitle: 'Supprimer le groupe familial ?',
  familyDeleteText: 'Tous les membres perdent l’accès immédiatement. Vous pourrez créer un nouveau groupe plus tard.',
  familyTabMembers: 'Membres',
  familyTabFolders: 'Dossiers',
  familyTheirs: 'Dossiers de la famille',
  familyTheirsHint:
    'Les dossiers que les autres membres rendent visibles. Leur liste reste visible même quand leur ordinateur est éteint.',
  familyNobodyElse: 'Aucun autre membre pour l’instant. Invitez vos proches dans Membres.',
  familyMine: 'Vos dossiers visibles par la famille',
  familyMineTo: (s) => `Vos dossiers visibles par ${s}`,
  familyMineEmpty: 'Aucun dossier partagé pour l’instant.',
  familyMineHint:
    'Les membres du groupe les voient sans invitation et les téléchargent quand cet ordinateur est allumé.',
  familyStopTitle: (s) => `Arrêter le partage « ${s} » avec la famille ?`,
  familyStopText: 'Les membres du groupe ne verront plus ce dossier. Vos fichiers restent intacts.',
  familySharesOf: (s) => `Dossiers de ${s}`,
  familyRefresh: 'Actualiser',
  familyNotOnline:
    'Cet ordinateur est éteint ou hors ligne. Vous voyez la dernière liste reçue : les téléchargements démarreront dès son retour.',
  familyListFrom: (d) => `liste du ${d}`,
  familyNoList:
    'Aucune liste reçue pour l’instant : elle apparaîtra la prochaine fois que les deux ordinateurs seront allumés en même temps.',
  familyPath: 'Emplacement',
  familyAllShares: 'Tous les dossiers',
  familySearch: 'Rechercher dans ce dossier',
  familyDownloadFolder: 'Télécharger ce dossier',
  familyDownloadAll: 'Tout télécharger',
  familyIncomplete: 'liste tronquée (partage très volumineux)',
  familyNothingFound: 'Aucun résultat.',
  familyEmpty: 'Dossier vide.',
  familyDownload: 'Télécharger',
  familyDownloadLater: 'Télécharger dès que possible',
  familyInvites: 'Invitations',
  familyInvitePending: 'En attente',
  familyInviteSent: 'Envoyée par e-mail',
  familyInviteExpired: 'Expirée',
  familyResend: 'Renvoyer',
  familyInviteUntil: (d) => `valable jusqu’au ${d}`,
  familyCancelInvite: 'Annuler',
  familyInvite: 'Inviter un proche',
  familyInviteHint: 'Chaque invitation ne peut servir qu’une fois, dans les 7 jours.',
  familyInviteName: 'Son prénom',
  familyInviteEmail: 'Son e-mail (facultatif)',
  familyInviteMailed: (e) => `Invitation envoyée par e-mail à ${e}.`,
  familyInviteCreate: 'Créer l’invitation',
  familyInviteReady: (s) => `L’invitation de « ${s} » est prête !`,
  familyInviteCodes: (f, i) => `Code familial ${f} · code d’invitation ${i}`,
  familyInviteOnce: 'L’invitation ne peut servir qu’une fois, dans les 7 jours. Le lien contient les deux codes.',
  familyDownloads: 'Téléchargements',
  familyNoDownloads:
    'Aucun téléchargement pour l’instant. Ouvrez l’onglet Dossiers pour télécharger depuis votre famille.',
  familyDownloadsHint: 'Les fichiers reçus de la famille vont dans Téléchargements › Ombrik Share.',
  familyWaiting: (s) => `en attente de l’ordinateur de ${s}`,
  familyDone: 'reçu',
  familyChanged: 'reçu (le fichier avait changé : version actuelle)',
  familyFailed: (e) => `échec : ${e}`,
  familyOpen: 'Ouvrir',
  familyClear: 'Retirer',
  familyLabel: 'famille',
  tabMessages: 'Messages',
  chatNoGroupTitle: 'Discutez avec votre famille',
  chatNoGroup:
    'Les messages vont directement d’ordinateur à ordinateur entre les membres de vos groupes familiaux, sans serveur intermédiaire. Créez ou rejoignez un groupe dans Famille et amis.',
  chatGoFamily: 'Ouvrir Famille et amis',
  chatPick: 'Choisissez une conversation',
  chatEmpty: 'Aucun message pour l’instant. Dites bonjour !',
  chatToEveryone: 'À tout le monde',
  chatPrivateTitle: 'Messages privés',
  chatPrivate: 'Privé',
  chatReadByAll: (s) => `Lu par tout le monde : ${s}`,
  chatWriteAll: (s) => `Message à tout le groupe ${s}`,
  chatWriteOne: (s) => `Message privé à ${s}`,
  chatSend: 'Envoyer',
  chatEmoji: 'Emoji',
  chatEmojiSearch: 'Rechercher',
  chatEmojiNone: 'Aucun emoji trouvé',
  chatLoading: 'Chargement…',
  chatBack: 'Conversations',
  chatYou: 'Vous',
  chatFrom: (a, b) => `${a} : ${b}`,
  chatYesterday: 'Hier',
  chatToday: 'Aujourd’hui',
  chatWaiting: (s) => `Pas encore reçu par ${s}. Remise automatique au retour en ligne.`,
  chatDelivered: 'Reçu',
};

const es: Texts = {
  name: 'Español',
  units: ['B', 'KB', 'MB', 'GB', 'TB'],
  quote: (s) => `«${s}»`,
  cancel: 'Cancelar',
  close: 'Cerrar',
  save: 'Guardar',
  tagline: 'Tus carpetas, compartidas en familia, desde este ordenador.',
  updateAvailable: (v) => `Nueva versión ${v} disponible`,
  updateNow: 'Actualizar',
  updating: 'Actualizando…',
  starting: 'iniciando…',
  online: 'En línea',
  offline: (d) => `sin conexión: ${d}`,
  hostError: (d) => `error: ${d}`,
  welcomeTitle: '¡Bienvenido! Un último paso',
  welcomeText: 'Introduce la dirección de tu instancia. Sin ella, los enlaces de invitación no llevan a ninguna parte.',
  shareWhatTitle: '¿Qué quieres compartir?',
  shareWhatText:
    'Los archivos se quedan en este ordenador. Al cerrar la ventana, Ombrik Share sigue funcionando en la barra de menús.',
  chooseFolder: 'Elegir una carpeta',
  whoIsConnected: '¿Quién está conectado?',
  totalSent: (n, count, size) => {
    const s = n === 1 ? '' : 's';
    return `Desde la instalación: ${count} archivo${s} enviado${s}, ${size} en total`;
  },
  peerLine: (since, sent, rate) => `desde las ${since} · ${sent} enviados · ${rate}/s`,
  reading: (names) => ` · descargando: ${names}`,
  invite: 'Invitar a alguien',
  stopShare: 'Dejar de compartir',
  stopShareTitle: (s) => `¿Dejar de compartir «${s}»?`,
  stopShareText:
    'Se revocarán todas sus invitaciones y se desconectará a los invitados conectados. Tus archivos no se tocan.',
  rightsBrowseDownload: 'explorar + descargar',
  rightsBrowse: 'explorar',
  noExpiry: 'sin caducidad',
  expired: 'caducada',
  expires: (r) => `caduca ${r}`,
  revoke: 'Revocar',
  revokeTitle: (s) => `¿Revocar «${s}»?`,
  revokeText: 'El enlace dejará de funcionar de inmediato y la persona será desconectada.',
  noInvites: 'No hay invitaciones activas.',
  whoFor: '¿Para quién es este enlace?',
  namePlaceholder: 'p. ej. Abuela, Familia - fotos 2026',
  browse: 'Explorar',
  browseHint: 'para ver nombres, tamaños y fechas',
  download: 'Descargar',
  downloadHint: 'para obtener los archivos',
  readOnly: 'Solo lectura: el invitado no puede subir, editar ni borrar nada.',
  expiry: 'Caducidad',
  expiryNone: 'Sin caducidad',
  expiry24h: '24 horas',
  expiry7d: '7 días',
  expiry30d: '30 días',
  createLink: 'Crear enlace',
  linkReady: (s) => `¡El enlace para «${s}» está listo!`,
  inviteLink: 'Enlace de invitación',
  copied: 'Copiado',
  copyLink: 'Copiar enlace',
  sendWhatsApp: 'Enviar por WhatsApp',
  shownOnce: 'Este enlace solo se muestra una vez: su secreto no se guarda en este ordenador.',
  instanceLabel:
    'Dirección de la instancia (el servidor que retransmite las conexiones y sirve la página de invitados)',
  instanceSaved: (a) =>
    `Instancia configurada: ${a}. Las invitaciones creadas antes de este cambio conservan la dirección anterior: vuelve a crearlas.`,
  settings: 'Ajustes',
  tabPersonal: 'Personal',
  tabFamily: 'Familia y amigos',
  recentTitle: 'Últimas descargas',
  recentLine: (a, b, c, d) => `${a} · ${b} · ${c} · ${d}`,
  language: 'Idioma',
  languageSystem: 'Idioma del sistema',
  autostart: 'Iniciar Ombrik Share al iniciar sesión',
  noSleep: 'Mientras haya una invitación activa, el ordenador no entra en reposo (la pantalla puede apagarse).',
  family: 'Compartir en familia',
  familyIntro:
    'Los ordenadores de un grupo, incluido el tuyo, ven las carpetas compartidas de los demás sin invitaciones.',
  familyText:
    'Cada uno ve las carpetas que los demás hacen visibles para la familia, incluso con su ordenador apagado.',
  familyCount: (n) => `${n} ${n <= 1 ? 'ordenador' : 'ordenadores'}`,
  familyCode: 'Código familiar',
  familyCreateTitle: 'Crea tu grupo familiar',
  familyCreateAnother: 'Crear otro grupo',
  familyTabGroups: 'Grupos',
  familyGroupName: 'Nombre del grupo',
  familyGroupNamePlaceholder: 'p. ej. Familia Martín',
  familyMyName: 'Tu nombre',
  familyMyNamePlaceholder: 'p. ej. Papá',
  familyCreate: 'Crear el grupo',
  familyJoinTitle: 'Unirse a un grupo familiar',
  familyJoinHint:
    'Escribe los dos códigos de tu invitación o pega el enlace de invitación en cualquiera de los dos campos.',
  familyInviteCode: 'Código de invitación',
  familyJoin: 'Unirse',
  familyJoined: (s) => `¡Bienvenido a «${s}»!`,
  familyThisComputer: 'este ordenador',
  familyOnline: 'en línea',
  familyOffline: 'sin conexión',
  familySeen: (a) => `sin conexión, visto ${a}`,
  familyOrganizer: 'organizador',
  familyBrowse: (n) => `${n} ${n === 1 ? 'carpeta' : 'carpetas'}`,
  familyRemove: 'Quitar',
  familyRemoveTitle: (s) => `¿Quitar a «${s}» del grupo?`,
  familyRemoveText:
    'Este ordenador pierde el acceso a las carpetas de la familia y las suyas dejan de ser visibles para el grupo.',
  familyLeave: 'Salir del grupo',
  familyLeaveTitle: '¿Salir del grupo familiar?',
  familyLeaveText: 'Las carpetas compartidas de la familia dejarán de ser visibles en este ordenador.',
  familyDelete: 'Eliminar el grupo',
  familyDeleteTitle: '¿Eliminar el grupo familiar?',
  familyDeleteText: 'Todos los miembros pierden el acceso de inmediato. Podrás crear un grupo nuevo más adelante.',
  familyTabMembers: 'Miembros',
  familyTabFolders: 'Carpetas',
  familyTheirs: 'Carpetas de la familia',
  familyTheirsHint:
    'Las carpetas que los demás miembros hacen visibles. Su lista sigue visible aunque su ordenador esté apagado.',
  familyNobodyElse: 'Todavía no hay otros miembros. Invita a tus seres queridos en Miembros.',
  familyMine: 'Tus carpetas visibles para la familia',
  familyMineTo: (s) => `Tus carpetas visibles para ${s}`,
  familyMineEmpty: 'Todavía no hay carpetas compartidas.',
  familyMineHint:
    'Los miembros del grupo las ven sin invitación y las descargan cuando este ordenador está encendido.',
  familyStopTitle: (s) => `¿Dejar de compartir «${s}» con la familia?`,
  familyStopText: 'Los miembros del grupo dejarán de ver esta carpeta. Tus archivos no se tocan.',
  familySharesOf: (s) => `Carpetas de ${s}`,
  familyRefresh: 'Actualizar',
  familyNotOnline:
    'Este ordenador está apagado o sin conexión. Ves la última lista recibida: las descargas empezarán en cuanto vuelva.',
  familyListFrom: (d) => `lista del ${d}`,
  familyNoList:
    'Todavía no se ha recibido ninguna lista: aparecerá la próxima vez que ambos ordenadores estén encendidos a la vez.',
  familyPath: 'Ubicación',
  familyAllShares: 'Todas las carpetas',
  familySearch: 'Buscar en esta carpeta',
  familyDownloadFolder: 'Descargar esta carpeta',
  familyDownloadAll: 'Descargar todo',
  familyIncomplete: 'lista truncada (carpeta muy grande)',
  familyNothingFound: 'No se ha encontrado nada.',
  familyEmpty: 'Carpeta vacía.',
  familyDownload: 'Descargar',
  familyDownloadLater: 'Descargar cuando esté disponible',
  familyInvites: 'Invitaciones',
  familyInvitePending: 'Pendiente',
  familyInviteSent: 'Enviada por correo',
  familyInviteExpired: 'Caducada',
  familyResend: 'Reenviar',
  familyInviteUntil: (d) => `válida hasta el ${d}`,
  familyCancelInvite: 'Cancelar',
  familyInvite: 'Invitar a un ser querido',
  familyInviteHint: 'Cada invitación solo sirve una vez, en un plazo de 7 días.',
  familyInviteName: 'Su nombre',
  familyInviteEmail: 'Su correo (opcional)',
  familyInviteMailed: (e) => `Invitación enviada por correo a ${e}.`,
  familyInviteCreate: 'Crear la invitación',
  familyInviteReady: (s) => `¡La invitación de «${s}» está lista!`,
  familyInviteCodes: (f, i) => `Código familiar ${f} · código de invitación ${i}`,
  familyInviteOnce:
    'La invitación solo puede usarse una vez, en un plazo de 7 días. El enlace contiene los dos códigos.',
  familyDownloads: 'Descargas',
  familyNoDownloads: 'Todavía no hay descargas. Abre la pestaña Carpetas para descargar de tu familia.',
  familyDownloadsHint: 'Los archivos recibidos de la familia van a Descargas › Ombrik Share.',
  familyWaiting: (s) => `esperando el ordenador de ${s}`,
  familyDone: 'recibido',
  familyChanged: 'recibido (el archivo había cambiado: versión actual)',
  familyFailed: (e) => `error: ${e}`,
  familyOpen: 'Abrir',
  familyClear: 'Quitar',
  familyLabel: 'familia',
  tabMessages: 'Mensajes',
  chatNoGroupTitle: 'Habla con tu familia',
  chatNoGroup:
    'Los mensajes van directamente de ordenador a ordenador entre los miembros de tus grupos familiares, sin ningún servidor de por medio. Crea un grupo o únete a uno en Familia y amigos.',
  chatGoFamily: 'Abrir Familia y amigos',
  chatPick: 'Elige una conversación',
  chatEmpty: 'Todavía no hay mensajes. ¡Saluda!',
  chatToEveryone: 'Para todos',
  chatPrivateTitle: 'Mensajes privados',
  chatPrivate: 'Privado',
  chatReadByAll: (s) => `Lo leen todos: ${s}`,
  chatWriteAll: (s) => `Mensaje para todo el grupo ${s}`,
  chatWriteOne: (s) => `Mensaje privado para ${s}`,
  chatSend: 'Enviar',
  chatEmoji: 'Emoji',
  chatEmojiSearch: 'Buscar',
  chatEmojiNone: 'No se ha encontrado ningún emoji',
  chatLoading: 'Cargando…',
  chatBack: 'Conversaciones',
  chatYou: 'Tú',
  chatFrom: (a, b) => `${a}: ${b}`,
  chatYesterday: 'Ayer',
  chatToday: 'Hoy',
  chatWaiting: (s) => `Aún no recibido por ${s}. Se entregará automáticamente al volver a estar en línea.`,
  chatDelivered: 'Recibido',
};

/** The text table, in the order of the language select. */
export const TEXTS: Readonly<Record<Lang, Texts>> = { en, fr, es };
export const LANGS: readonly Lang[] = ['en', 'fr', 'es'];
