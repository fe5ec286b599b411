// The browser page of orvik: sign-in, the machines of every registered data
// root, the live screen with keyboard and mouse, devices, settings and
// networks. It talks only to the web service that served it; every text that
// comes from the service goes into the page through textContent.
"use strict";

// The worker that reads the screen socket runs this same script (the page's
// policy loads scripts from the service only); it needs none of the page.
if (typeof document === "undefined") screenWorker();

// ---------------------------------------------------------------------------
// Texts. LOCALES orders every array table below.

const LOCALES = ["en", "zh-CN", "zh-TW", "es", "fr", "de", "pt-BR", "ru", "ja", "ko", "ar", "hi"];
const LOCALE_NAMES = { en: "English", "zh-CN": "简体中文", "zh-TW": "繁體中文", es: "Español", fr: "Français",
  de: "Deutsch", "pt-BR": "Português (Brasil)", ru: "Русский", ja: "日本語", ko: "한국어", ar: "العربية", hi: "हिन्दी" };

const BASE_ENTRIES = [
  ["hostConnected", "Connected to host"], ["connectTitle", "Connect to this computer"],
  ["connectHelp", "Find the password in Web access settings on the host."], ["accessPassword", "Access password"],
  ["connect", "Connect"], ["languageAppearance", "Language & appearance"], ["managerTitle", "Virtual machine manager"],
  ["createVm", "Create virtual machine"], ["dataSources", "Data sources"], ["allVms", "All virtual machines"],
  ["cleanupDisks", "Clean up disks"], ["cleanupFirmware", "Clean firmware cache"], ["logout", "Sign out"],
  ["refresh", "Refresh"], ["search", "Search"], ["searchPlaceholder", "Search name or data source"],
  ["allStatuses", "All statuses"], ["name", "Name"], ["source", "Data source"], ["status", "Status"],
  ["execution", "Execution"], ["running", "Running"], ["stopped", "Stopped"], ["unknown", "Unknown"],
  ["unavailable", "Unavailable"], ["noVms", "No virtual machines"],
  ["noVmsHelp", "Create a virtual machine or select another data source."],
  ["statusFootnote", "Status comes from the runtime. An unverified state is shown as unknown."],
  ["selectVm", "Select a virtual machine"], ["selectVmHelp", "View details and available actions."],
  ["openDisplay", "Open display"], ["start", "Start"], ["machineSettings", "Machine settings"], ["more", "More"],
  ["viewerLifeHint", "Opening or closing a viewer does not change whether the VM is running."],
  ["backToManager", "Back to manager"], ["takeControl", "Control keyboard & mouse"],
  ["releaseControl", "Release control"], ["startRecording", "Start recording"], ["stopRecording", "Stop recording"],
  ["power", "Power"], ["devices", "Devices"], ["screenshot", "Screenshot"],
  ["viewOnlyHint", "View only · after taking control, press F12 to release"], ["vmDisplay", "Virtual machine display"],
  ["waitingDisplay", "Waiting for VM display"], ["devicesMedia", "Devices & media"], ["addDevice", "Add device"],
  ["deviceHelp", "Media comes from the host registration list. Hardware changes require the VM to be stopped."],
  ["editSettings", "Edit settings"], ["networkCable", "Network cable"], ["deleteKeepFiles", "Delete instance, keep files"],
  ["cancel", "Cancel"], ["save", "Save"], ["close", "Close"], ["interfaceLanguage", "Interface language"],
  ["language", "Language"],
  ["languageHint", "Language names retain their native spelling. Unsupported languages fall back to English."],
  ["appearance", "Appearance"], ["themeSystem", "Use system setting"], ["themeLight", "Light"], ["themeDark", "Dark"],
  ["contrastHint", "System high contrast takes precedence."], ["shutdown", "Request shutdown"], ["reset", "Hard reset"],
  ["poweroff", "Force power off"], ["vmCount", "{count} virtual machines · {running} running"],
  ["viewOnly", "View only"], ["controlling", "Controlling · F12 to release"], ["software", "Software emulation"],
  ["required", "Hardware acceleration"], ["memory", "Memory"], ["platform", "Guest architecture"], ["display", "Display"],
  ["network", "Network"], ["firmware", "Firmware"], ["cpu", "CPU"], ["control", "Keyboard control"],
  ["recording", "Recording"], ["frames", "{count} frames"], ["notRunning", "Virtual machine is not running"],
  ["disconnected", "Display disconnected; reconnecting"], ["noDisplay", "No display is available"],
  ["deviceId", "Device ID"], ["deviceType", "Device type"], ["bus", "Bus"], ["slot", "Slot"], ["emptyMedia", "No media"],
  ["readOnly", "Read-only"], ["writable", "Writable"], ["createDisk", "Create disk"], ["attachReplace", "Insert / replace"],
  ["eject", "Eject"], ["modify", "Edit"], ["remove", "Remove"], ["capacity", "Capacity MiB"], ["format", "Format"],
  ["media", "Media"], ["accessMode", "Access mode"],
  ["hostMediaMissing", "No registered media is available. Register media on the host first."],
  ["removeDeviceConfirm", "Remove this device and keep its media file?"], ["createVmName", "New virtual machine"],
  ["dataDirectory", "Data directory"], ["preset", "Machine preset"], ["diskSize", "Disk MiB (0 creates none)"],
  ["noDataDirectory", "No available data directory"], ["machineGeneral", "General"], ["machineCompute", "Compute"],
  ["machineFirmware", "Firmware & boot"], ["machineDisplay", "Display & input"], ["machineNetwork", "Network"],
  ["machineCompatibility", "Compatibility"], ["machineModel", "Machine model"], ["cpuModel", "CPU model"],
  ["cpuCount", "CPU count"], ["memoryMib", "Memory MiB"], ["executionMode", "Execution mode"],
  ["bootOrder", "Boot order a/c/d"], ["displayDevice", "Display device"], ["mouseDevice", "Mouse device"],
  ["networkMode", "Network mode"], ["networkCard", "Network adapter"], ["audioDevice", "Audio device"],
  ["ideTiming", "IDE timing"], ["cpuTiming", "CPU timing"], ["serialLog", "Serial log"],
  ["recordVm", "Record virtual machine display"], ["canvasWidth", "Canvas width"], ["canvasHeight", "Canvas height"],
  ["frameRate", "Frame rate"], ["bitrate", "Bitrate bit/s"], ["poweroffConfirm", "Cut power to this virtual machine immediately?"],
  ["resetConfirm", "Hard reset this virtual machine?"], ["deleteConfirm", "Delete this instance identity and keep all files?"],
  ["inputBacklog", "Input connection is backlogged. Control was released and input was not replayed."],
  ["storageEmpty", "This data source has no product-created disks."],
  ["firmwareEmpty", "There is no unused firmware cache that can be safely removed."], ["disk", "Disk"],
  ["firmwareBundle", "Firmware bundle"], ["deleteDiskConfirm", "Permanently delete this disk file?"],
  ["deleteFirmwareConfirm", "Delete this unused firmware cache? Instance variable files are not affected."],
  ["saveScreenshotMissing", "There is no current display."], ["rootSelected", "Data source selected"],
  ["connectedSource", "Registered source"], ["available", "Available"], ["unavailableSource", "Source unavailable"],
  ["runtimeMode", "{state} · {mode}"], ["originalSize", "Original display {width} × {height}"],
  ["showDevices", "Show devices"], ["hideDevices", "Hide devices"], ["all", "All"], ["on", "On"], ["off", "Off"],
  ["nat", "NAT"], ["notConnected", "Disconnected"], ["readonly", "Read-only"], ["writableValue", "Writable"],
  ["autoSaved", "Saved automatically · running VMs continue"], ["formError", "Check the highlighted fields and try again."],
  ["loginIncorrect", "The password is incorrect."], ["sessionExpired", "Your session has expired. Sign in again."],
  ["tryAgainLater", "Too many attempts. Try again later."],
];
const BASE = Object.fromEntries(BASE_ENTRIES);
const BASE_KEYS = BASE_ENTRIES.map(([key]) => key);

// Each locale's texts in BASE order (ten a line).
const LOCALE_TEXTS = {
  "zh-CN": [
    "已连接到主机", "连接到这台计算机", "请在主机的 Web 访问设置中查看密码。", "访问密码", "连接", "语言与外观", "虚拟机管理器", "创建虚拟机", "数据源", "全部虚拟机",
    "清理磁盘", "清理固件缓存", "退出登录", "刷新", "搜索", "搜索名称或数据源", "全部状态", "名称", "数据源", "状态",
    "执行方式", "运行中", "已停止", "未知", "不可用", "没有虚拟机", "创建虚拟机或选择其他数据源。", "状态来自运行时。未经验证的状态显示为未知。", "选择一台虚拟机", "查看详细信息和可用操作。",
    "打开显示", "启动", "虚拟机设置", "更多", "打开或关闭查看器不会改变虚拟机是否运行。", "返回管理器", "控制键盘和鼠标", "释放控制", "开始录制", "停止录制",
    "电源", "设备", "截图", "仅查看 · 取得控制后按 F12 释放", "虚拟机显示", "正在等待虚拟机显示", "设备与介质", "添加设备", "介质来自主机登记列表。更改硬件需要先停止虚拟机。", "编辑设置",
    "网线", "删除实例，保留文件", "取消", "保存", "关闭", "界面语言", "语言", "语言名称保留其本地写法。不支持的语言将回退为英语。", "外观", "跟随系统设置",
    "浅色", "深色", "系统高对比度设置优先。", "请求关机", "硬重置", "强制断电", "{count} 台虚拟机 · {running} 台运行中", "仅查看", "控制中 · 按 F12 释放", "软件模拟",
    "硬件加速", "内存", "客户机架构", "显示", "网络", "固件", "处理器", "键盘控制", "录制", "{count} 帧",
    "虚拟机未运行", "显示已断开，正在重新连接", "没有可用的显示", "设备 ID", "设备类型", "总线", "插槽", "无介质", "只读", "可写",
    "创建磁盘", "插入 / 替换", "弹出", "编辑", "移除", "容量 MiB", "格式", "介质", "访问模式", "没有可用的已登记介质。请先在主机上登记介质。",
    "移除此设备并保留其介质文件？", "新虚拟机", "数据目录", "虚拟机预设", "磁盘 MiB（0 表示不创建）", "没有可用的数据目录", "常规", "计算", "固件与引导", "显示与输入",
    "网络", "兼容性", "机器型号", "处理器型号", "处理器数量", "内存 MiB", "执行方式", "引导顺序 a/c/d", "显示设备", "鼠标设备",
    "网络模式", "网络适配器", "音频设备", "IDE 时序", "CPU 时序", "串口日志", "录制虚拟机显示", "画布宽度", "画布高度", "帧率",
    "码率 bit/s", "立即切断这台虚拟机的电源？", "硬重置这台虚拟机？", "删除此实例身份并保留全部文件？", "输入连接积压。已释放控制，输入未重放。", "此数据源没有本产品创建的磁盘。", "没有可以安全移除的未使用固件缓存。", "磁盘", "固件包", "永久删除此磁盘文件？",
    "删除此未使用的固件缓存？实例变量文件不受影响。", "当前没有显示画面。", "已选择数据源", "已登记的数据源", "可用", "数据源不可用", "{state} · {mode}", "原始显示 {width} × {height}", "显示设备", "隐藏设备",
    "全部", "开", "关", "NAT", "未连接", "只读", "可写", "已自动保存 · 运行中的虚拟机继续运行", "请检查突出显示的字段后重试。", "密码不正确。",
    "会话已过期，请重新登录。", "尝试次数过多，请稍后再试。"],
  "zh-TW": [
    "已連線到主機", "連線到這台電腦", "請在主機的 Web 存取設定中查看密碼。", "存取密碼", "連線", "語言與外觀", "虛擬機器管理員", "建立虛擬機器", "資料來源", "所有虛擬機器",
    "清理磁碟", "清除韌體快取", "登出", "重新整理", "搜尋", "搜尋名稱或資料來源", "所有狀態", "名稱", "資料來源", "狀態",
    "執行方式", "執行中", "已停止", "未知", "無法使用", "沒有虛擬機器", "建立虛擬機器或選擇其他資料來源。", "狀態來自執行階段。未經驗證的狀態顯示為未知。", "選擇一台虛擬機器", "檢視詳細資料與可用動作。",
    "開啟顯示", "啟動", "虛擬機器設定", "更多", "開啟或關閉檢視器不會改變虛擬機器是否執行。", "返回管理員", "控制鍵盤與滑鼠", "釋放控制", "開始錄製", "停止錄製",
    "電源", "裝置", "螢幕截圖", "僅檢視 · 取得控制後按 F12 釋放", "虛擬機器顯示", "正在等待虛擬機器顯示", "裝置與媒體", "新增裝置", "媒體來自主機登錄清單。變更硬體需要先停止虛擬機器。", "編輯設定",
    "網路線", "刪除執行個體，保留檔案", "取消", "儲存", "關閉", "介面語言", "語言", "語言名稱保留其原文寫法。不支援的語言會改用英文。", "外觀", "使用系統設定",
    "淺色", "深色", "系統高對比設定優先。", "要求關機", "強制重設", "強制關閉電源", "{count} 台虛擬機器 · {running} 台執行中", "僅檢視", "控制中 · 按 F12 釋放", "軟體模擬",
    "硬體加速", "記憶體", "客體架構", "顯示", "網路", "韌體", "處理器", "鍵盤控制", "錄製", "{count} 個影格",
    "虛擬機器未執行", "顯示已中斷，正在重新連線", "沒有可用的顯示", "裝置 ID", "裝置類型", "匯流排", "插槽", "無媒體", "唯讀", "可寫入",
    "建立磁碟", "插入 / 替換", "退出", "編輯", "移除", "容量 MiB", "格式", "媒體", "存取模式", "沒有可用的已登錄媒體。請先在主機上登錄媒體。",
    "移除此裝置並保留其媒體檔案？", "新虛擬機器", "資料目錄", "機器預設組態", "磁碟 MiB（0 表示不建立）", "沒有可用的資料目錄", "一般", "運算", "韌體與開機", "顯示與輸入",
    "網路", "相容性", "機器型號", "處理器型號", "處理器數量", "記憶體 MiB", "執行方式", "開機順序 a/c/d", "顯示裝置", "滑鼠裝置",
    "網路模式", "網路介面卡", "音訊裝置", "IDE 時序", "CPU 時序", "序列埠記錄", "錄製虛擬機器顯示", "畫布寬度", "畫布高度", "影格速率",
    "位元率 bit/s", "立即切斷這台虛擬機器的電源？", "強制重設這台虛擬機器？", "刪除此執行個體身分並保留所有檔案？", "輸入連線壅塞。已釋放控制，輸入未重播。", "此資料來源沒有本產品建立的磁碟。", "沒有可以安全移除的未使用韌體快取。", "磁碟", "韌體套件", "永久刪除此磁碟檔案？",
    "刪除此未使用的韌體快取？執行個體變數檔案不受影響。", "目前沒有顯示畫面。", "已選擇資料來源", "已登錄的來源", "可用", "來源無法使用", "{state} · {mode}", "原始顯示 {width} × {height}", "顯示裝置", "隱藏裝置",
    "全部", "開", "關", "NAT", "未連線", "唯讀", "可寫入", "已自動儲存 · 執行中的虛擬機器會繼續執行", "請檢查醒目標示的欄位後再試一次。", "密碼不正確。",
    "工作階段已過期，請重新登入。", "嘗試次數過多，請稍後再試。"],
  es: [
    "Conectado al equipo", "Conectar con este equipo", "Busque la contraseña en la configuración de acceso web del equipo.", "Contraseña de acceso", "Conectar", "Idioma y apariencia", "Administrador de máquinas virtuales", "Crear máquina virtual", "Orígenes de datos", "Todas las máquinas virtuales",
    "Limpiar discos", "Limpiar caché de firmware", "Cerrar sesión", "Actualizar", "Buscar", "Buscar por nombre u origen de datos", "Todos los estados", "Nombre", "Origen de datos", "Estado",
    "Ejecución", "En ejecución", "Detenida", "Desconocido", "No disponible", "No hay máquinas virtuales", "Cree una máquina virtual o seleccione otro origen de datos.", "El estado procede del entorno de ejecución. Un estado no verificado se muestra como desconocido.", "Seleccione una máquina virtual", "Vea los detalles y las acciones disponibles.",
    "Abrir pantalla", "Iniciar", "Configuración de la máquina", "Más", "Abrir o cerrar un visor no cambia si la máquina virtual está en ejecución.", "Volver al administrador", "Controlar teclado y ratón", "Liberar control", "Iniciar grabación", "Detener grabación",
    "Energía", "Dispositivos", "Captura de pantalla", "Solo ver · tras tomar el control, pulse F12 para liberarlo", "Pantalla de la máquina virtual", "Esperando la pantalla de la máquina virtual", "Dispositivos y medios", "Añadir dispositivo", "Los medios proceden de la lista de registro del equipo. Los cambios de hardware requieren detener la máquina virtual.", "Editar configuración",
    "Cable de red", "Eliminar instancia, conservar archivos", "Cancelar", "Guardar", "Cerrar", "Idioma de la interfaz", "Idioma", "Los nombres de idioma conservan su grafía nativa. Los idiomas no admitidos usan inglés.", "Apariencia", "Usar la configuración del sistema",
    "Claro", "Oscuro", "El alto contraste del sistema tiene prioridad.", "Solicitar apagado", "Reinicio forzado", "Forzar apagado", "{count} máquinas virtuales · {running} en ejecución", "Solo ver", "Controlando · F12 para liberar", "Emulación por software",
    "Aceleración por hardware", "Memoria", "Arquitectura del invitado", "Pantalla", "Red", "Firmware", "Procesador", "Control del teclado", "Grabación", "{count} fotogramas",
    "La máquina virtual no está en ejecución", "Pantalla desconectada; reconectando", "No hay ninguna pantalla disponible", "ID del dispositivo", "Tipo de dispositivo", "Bus", "Ranura", "Sin medio", "Solo lectura", "Escritura",
    "Crear disco", "Insertar / reemplazar", "Expulsar", "Editar", "Quitar", "Capacidad MiB", "Formato", "Medio", "Modo de acceso", "No hay medios registrados disponibles. Registre primero medios en el equipo.",
    "¿Quitar este dispositivo y conservar su archivo de medio?", "Nueva máquina virtual", "Directorio de datos", "Plantilla de máquina", "Disco MiB (0 no crea ninguno)", "No hay ningún directorio de datos disponible", "General", "Cómputo", "Firmware y arranque", "Pantalla y entrada",
    "Red", "Compatibilidad", "Modelo de máquina", "Modelo de CPU", "Número de CPU", "Memoria MiB", "Modo de ejecución", "Orden de arranque a/c/d", "Dispositivo de pantalla", "Dispositivo de ratón",
    "Modo de red", "Adaptador de red", "Dispositivo de audio", "Temporización IDE", "Temporización de CPU", "Registro serie", "Grabar la pantalla de la máquina virtual", "Ancho del lienzo", "Alto del lienzo", "Fotogramas por segundo",
    "Tasa de bits bit/s", "¿Cortar la energía de esta máquina virtual de inmediato?", "¿Reiniciar a la fuerza esta máquina virtual?", "¿Eliminar la identidad de esta instancia y conservar todos los archivos?", "La conexión de entrada está saturada. Se liberó el control y la entrada no se repitió.", "Este origen de datos no tiene discos creados por el producto.", "No hay caché de firmware sin usar que pueda eliminarse con seguridad.", "Disco", "Paquete de firmware", "¿Eliminar definitivamente este archivo de disco?",
    "¿Eliminar esta caché de firmware sin usar? Los archivos de variables de las instancias no se ven afectados.", "No hay ninguna pantalla actual.", "Origen de datos seleccionado", "Origen registrado", "Disponible", "Origen no disponible", "{state} · {mode}", "Pantalla original {width} × {height}", "Mostrar dispositivos", "Ocultar dispositivos",
    "Todo", "Activado", "Desactivado", "NAT", "Desconectado", "Solo lectura", "Escritura", "Guardado automáticamente · las máquinas en ejecución continúan", "Revise los campos resaltados e inténtelo de nuevo.", "La contraseña es incorrecta.",
    "Su sesión ha caducado. Vuelva a iniciar sesión.", "Demasiados intentos. Inténtelo más tarde."],
  fr: [
    "Connecté à l’hôte", "Se connecter à cet ordinateur", "Le mot de passe figure dans les réglages d’accès web de l’hôte.", "Mot de passe d’accès", "Se connecter", "Langue et apparence", "Gestionnaire de machines virtuelles", "Créer une machine virtuelle", "Sources de données", "Toutes les machines virtuelles",
    "Nettoyer les disques", "Vider le cache du micrologiciel", "Se déconnecter", "Actualiser", "Rechercher", "Rechercher un nom ou une source", "Tous les états", "Nom", "Source de données", "État",
    "Exécution", "En marche", "Arrêtée", "Inconnu", "Indisponible", "Aucune machine virtuelle", "Créez une machine virtuelle ou choisissez une autre source de données.", "L’état provient de l’environnement d’exécution. Un état non vérifié s’affiche comme inconnu.", "Sélectionnez une machine virtuelle", "Affichez les détails et les actions disponibles.",
    "Ouvrir l’écran", "Démarrer", "Réglages de la machine", "Plus", "Ouvrir ou fermer une visionneuse ne change pas l’état de marche de la machine.", "Retour au gestionnaire", "Contrôler le clavier et la souris", "Rendre le contrôle", "Démarrer l’enregistrement", "Arrêter l’enregistrement",
    "Alimentation", "Périphériques", "Capture d’écran", "Lecture seule · après la prise de contrôle, appuyez sur F12 pour le rendre", "Écran de la machine virtuelle", "En attente de l’écran de la machine", "Périphériques et supports", "Ajouter un périphérique", "Les supports viennent de la liste d’enregistrement de l’hôte. Modifier le matériel exige d’arrêter la machine.", "Modifier les réglages",
    "Câble réseau", "Supprimer l’instance, garder les fichiers", "Annuler", "Enregistrer", "Fermer", "Langue de l’interface", "Langue", "Les noms de langue gardent leur graphie d’origine. Les langues non prises en charge passent à l’anglais.", "Apparence", "Suivre le réglage du système",
    "Clair", "Sombre", "Le contraste élevé du système est prioritaire.", "Demander l’arrêt", "Réinitialisation forcée", "Forcer l’extinction", "{count} machines virtuelles · {running} en marche", "Lecture seule", "Contrôle actif · F12 pour rendre", "Émulation logicielle",
    "Accélération matérielle", "Mémoire", "Architecture invitée", "Écran", "Réseau", "Micrologiciel", "Processeur", "Contrôle du clavier", "Enregistrement", "{count} images",
    "La machine virtuelle n’est pas en marche", "Écran déconnecté ; reconnexion", "Aucun écran disponible", "ID du périphérique", "Type de périphérique", "Bus", "Emplacement", "Aucun support", "Lecture seule", "Inscriptible",
    "Créer un disque", "Insérer / remplacer", "Éjecter", "Modifier", "Retirer", "Capacité Mio", "Format", "Support", "Mode d’accès", "Aucun support enregistré n’est disponible. Enregistrez d’abord un support sur l’hôte.",
    "Retirer ce périphérique en gardant son fichier de support ?", "Nouvelle machine virtuelle", "Répertoire de données", "Modèle de machine prédéfini", "Disque Mio (0 n’en crée aucun)", "Aucun répertoire de données disponible", "Général", "Calcul", "Micrologiciel et démarrage", "Écran et saisie",
    "Réseau", "Compatibilité", "Modèle de machine", "Modèle de processeur", "Nombre de processeurs", "Mémoire Mio", "Mode d’exécution", "Ordre de démarrage a/c/d", "Carte graphique", "Périphérique de souris",
    "Mode réseau", "Carte réseau", "Périphérique audio", "Minutage IDE", "Minutage du processeur", "Journal série", "Enregistrer l’écran de la machine virtuelle", "Largeur du canevas", "Hauteur du canevas", "Images par seconde",
    "Débit bit/s", "Couper immédiatement l’alimentation de cette machine virtuelle ?", "Réinitialiser de force cette machine virtuelle ?", "Supprimer l’identité de cette instance en gardant tous les fichiers ?", "La connexion de saisie est engorgée. Le contrôle a été rendu et la saisie n’a pas été rejouée.", "Cette source de données n’a aucun disque créé par le produit.", "Aucun cache de micrologiciel inutilisé ne peut être supprimé sans risque.", "Disque", "Paquet de micrologiciel", "Supprimer définitivement ce fichier disque ?",
    "Supprimer ce cache de micrologiciel inutilisé ? Les fichiers de variables des instances ne sont pas touchés.", "Aucun écran actuel.", "Source de données sélectionnée", "Source enregistrée", "Disponible", "Source indisponible", "{state} · {mode}", "Écran d’origine {width} × {height}", "Afficher les périphériques", "Masquer les périphériques",
    "Tout", "Activé", "Désactivé", "NAT", "Déconnecté", "Lecture seule", "Inscriptible", "Enregistré automatiquement · les machines en marche continuent", "Vérifiez les champs signalés et réessayez.", "Le mot de passe est incorrect.",
    "Votre session a expiré. Reconnectez-vous.", "Trop de tentatives. Réessayez plus tard."],
  de: [
    "Mit dem Host verbunden", "Mit diesem Computer verbinden", "Das Passwort steht in den Webzugriff-Einstellungen des Hosts.", "Zugangspasswort", "Verbinden", "Sprache und Darstellung", "Verwaltung virtueller Maschinen", "Virtuelle Maschine erstellen", "Datenquellen", "Alle virtuellen Maschinen",
    "Datenträger bereinigen", "Firmware-Cache leeren", "Abmelden", "Aktualisieren", "Suchen", "Name oder Datenquelle suchen", "Alle Zustände", "Name", "Datenquelle", "Zustand",
    "Ausführung", "Läuft", "Gestoppt", "Unbekannt", "Nicht verfügbar", "Keine virtuellen Maschinen", "Erstellen Sie eine virtuelle Maschine oder wählen Sie eine andere Datenquelle.", "Der Zustand stammt aus der Laufzeit. Ein unbestätigter Zustand wird als unbekannt angezeigt.", "Virtuelle Maschine auswählen", "Details und verfügbare Aktionen anzeigen.",
    "Anzeige öffnen", "Starten", "Maschineneinstellungen", "Mehr", "Das Öffnen oder Schließen einer Anzeige ändert nichts daran, ob die VM läuft.", "Zurück zur Verwaltung", "Tastatur und Maus steuern", "Steuerung abgeben", "Aufnahme starten", "Aufnahme beenden",
    "Energie", "Geräte", "Bildschirmfoto", "Nur ansehen · nach Übernahme der Steuerung mit F12 abgeben", "Anzeige der virtuellen Maschine", "Warte auf die Anzeige der VM", "Geräte und Medien", "Gerät hinzufügen", "Medien stammen aus der Registrierungsliste des Hosts. Hardwareänderungen erfordern eine gestoppte VM.", "Einstellungen bearbeiten",
    "Netzwerkkabel", "Instanz löschen, Dateien behalten", "Abbrechen", "Speichern", "Schließen", "Sprache der Oberfläche", "Sprache", "Sprachnamen behalten ihre eigene Schreibweise. Nicht unterstützte Sprachen fallen auf Englisch zurück.", "Darstellung", "Systemeinstellung verwenden",
    "Hell", "Dunkel", "Der hohe Kontrast des Systems hat Vorrang.", "Herunterfahren anfordern", "Hart zurücksetzen", "Ausschalten erzwingen", "{count} virtuelle Maschinen · {running} laufen", "Nur ansehen", "Steuerung aktiv · F12 gibt ab", "Software-Emulation",
    "Hardwarebeschleunigung", "Arbeitsspeicher", "Gastarchitektur", "Anzeige", "Netzwerk", "Firmware", "Prozessor", "Tastatursteuerung", "Aufnahme", "{count} Bilder",
    "Die virtuelle Maschine läuft nicht", "Anzeige getrennt; neue Verbindung wird aufgebaut", "Keine Anzeige verfügbar", "Geräte-ID", "Geräteart", "Bus", "Steckplatz", "Kein Medium", "Schreibgeschützt", "Beschreibbar",
    "Datenträger erstellen", "Einlegen / ersetzen", "Auswerfen", "Bearbeiten", "Entfernen", "Kapazität MiB", "Format", "Medium", "Zugriffsart", "Kein registriertes Medium verfügbar. Registrieren Sie zuerst Medien auf dem Host.",
    "Dieses Gerät entfernen und seine Mediendatei behalten?", "Neue virtuelle Maschine", "Datenverzeichnis", "Maschinenvorlage", "Datenträger MiB (0 erstellt keinen)", "Kein Datenverzeichnis verfügbar", "Allgemein", "Rechenleistung", "Firmware und Start", "Anzeige und Eingabe",
    "Netzwerk", "Kompatibilität", "Maschinenmodell", "Prozessormodell", "Anzahl der Prozessoren", "Arbeitsspeicher MiB", "Ausführungsart", "Startreihenfolge a/c/d", "Anzeigegerät", "Mausgerät",
    "Netzwerkmodus", "Netzwerkadapter", "Audiogerät", "IDE-Timing", "CPU-Timing", "Serielles Protokoll", "Anzeige der virtuellen Maschine aufnehmen", "Leinwandbreite", "Leinwandhöhe", "Bildrate",
    "Bitrate bit/s", "Diese virtuelle Maschine sofort vom Strom trennen?", "Diese virtuelle Maschine hart zurücksetzen?", "Identität dieser Instanz löschen und alle Dateien behalten?", "Die Eingabeverbindung staut sich. Die Steuerung wurde abgegeben, Eingaben wurden nicht wiederholt.", "Diese Datenquelle hat keine vom Produkt erstellten Datenträger.", "Es gibt keinen unbenutzten Firmware-Cache, der sicher entfernt werden kann.", "Datenträger", "Firmware-Paket", "Diese Datenträgerdatei endgültig löschen?",
    "Diesen unbenutzten Firmware-Cache löschen? Variablendateien der Instanzen bleiben unberührt.", "Es gibt keine aktuelle Anzeige.", "Datenquelle ausgewählt", "Registrierte Quelle", "Verfügbar", "Quelle nicht verfügbar", "{state} · {mode}", "Ursprüngliche Anzeige {width} × {height}", "Geräte anzeigen", "Geräte ausblenden",
    "Alle", "Ein", "Aus", "NAT", "Getrennt", "Schreibgeschützt", "Beschreibbar", "Automatisch gespeichert · laufende VMs laufen weiter", "Prüfen Sie die markierten Felder und versuchen Sie es erneut.", "Das Passwort ist falsch.",
    "Ihre Sitzung ist abgelaufen. Melden Sie sich erneut an.", "Zu viele Versuche. Versuchen Sie es später erneut."],
  "pt-BR": [
    "Conectado ao host", "Conectar a este computador", "Encontre a senha nas configurações de acesso web do host.", "Senha de acesso", "Conectar", "Idioma e aparência", "Gerenciador de máquinas virtuais", "Criar máquina virtual", "Fontes de dados", "Todas as máquinas virtuais",
    "Limpar discos", "Limpar cache de firmware", "Sair", "Atualizar", "Pesquisar", "Pesquisar nome ou fonte de dados", "Todos os status", "Nome", "Fonte de dados", "Status",
    "Execução", "Em execução", "Parada", "Desconhecido", "Indisponível", "Nenhuma máquina virtual", "Crie uma máquina virtual ou selecione outra fonte de dados.", "O status vem do ambiente de execução. Um estado não verificado aparece como desconhecido.", "Selecione uma máquina virtual", "Veja os detalhes e as ações disponíveis.",
    "Abrir tela", "Iniciar", "Configurações da máquina", "Mais", "Abrir ou fechar um visualizador não muda se a VM está em execução.", "Voltar ao gerenciador", "Controlar teclado e mouse", "Liberar controle", "Iniciar gravação", "Parar gravação",
    "Energia", "Dispositivos", "Captura de tela", "Somente visualização · depois de assumir o controle, pressione F12 para liberar", "Tela da máquina virtual", "Aguardando a tela da VM", "Dispositivos e mídias", "Adicionar dispositivo", "As mídias vêm da lista de registro do host. Alterações de hardware exigem a VM parada.", "Editar configurações",
    "Cabo de rede", "Excluir instância, manter arquivos", "Cancelar", "Salvar", "Fechar", "Idioma da interface", "Idioma", "Os nomes dos idiomas mantêm a grafia nativa. Idiomas sem suporte usam inglês.", "Aparência", "Usar a configuração do sistema",
    "Claro", "Escuro", "O alto contraste do sistema tem prioridade.", "Solicitar desligamento", "Reinicialização forçada", "Forçar desligamento", "{count} máquinas virtuais · {running} em execução", "Somente visualização", "Controlando · F12 para liberar", "Emulação por software",
    "Aceleração por hardware", "Memória", "Arquitetura do convidado", "Tela", "Rede", "Firmware", "Processador", "Controle do teclado", "Gravação", "{count} quadros",
    "A máquina virtual não está em execução", "Tela desconectada; reconectando", "Nenhuma tela disponível", "ID do dispositivo", "Tipo de dispositivo", "Barramento", "Slot", "Sem mídia", "Somente leitura", "Gravável",
    "Criar disco", "Inserir / substituir", "Ejetar", "Editar", "Remover", "Capacidade MiB", "Formato", "Mídia", "Modo de acesso", "Nenhuma mídia registrada disponível. Registre mídias no host primeiro.",
    "Remover este dispositivo e manter o arquivo de mídia?", "Nova máquina virtual", "Diretório de dados", "Predefinição de máquina", "Disco MiB (0 não cria nenhum)", "Nenhum diretório de dados disponível", "Geral", "Processamento", "Firmware e inicialização", "Tela e entrada",
    "Rede", "Compatibilidade", "Modelo da máquina", "Modelo da CPU", "Quantidade de CPUs", "Memória MiB", "Modo de execução", "Ordem de inicialização a/c/d", "Dispositivo de vídeo", "Dispositivo de mouse",
    "Modo de rede", "Adaptador de rede", "Dispositivo de áudio", "Temporização IDE", "Temporização da CPU", "Log serial", "Gravar a tela da máquina virtual", "Largura da tela", "Altura da tela", "Taxa de quadros",
    "Taxa de bits bit/s", "Cortar a energia desta máquina virtual imediatamente?", "Reiniciar à força esta máquina virtual?", "Excluir a identidade desta instância e manter todos os arquivos?", "A conexão de entrada está congestionada. O controle foi liberado e a entrada não foi reenviada.", "Esta fonte de dados não tem discos criados pelo produto.", "Não há cache de firmware sem uso que possa ser removido com segurança.", "Disco", "Pacote de firmware", "Excluir permanentemente este arquivo de disco?",
    "Excluir este cache de firmware sem uso? Os arquivos de variáveis das instâncias não são afetados.", "Não há tela atual.", "Fonte de dados selecionada", "Fonte registrada", "Disponível", "Fonte indisponível", "{state} · {mode}", "Tela original {width} × {height}", "Mostrar dispositivos", "Ocultar dispositivos",
    "Todos", "Ligado", "Desligado", "NAT", "Desconectado", "Somente leitura", "Gravável", "Salvo automaticamente · VMs em execução continuam", "Verifique os campos destacados e tente novamente.", "A senha está incorreta.",
    "Sua sessão expirou. Entre novamente.", "Muitas tentativas. Tente novamente mais tarde."],
  ru: [
    "Подключено к хосту", "Подключиться к этому компьютеру", "Пароль указан в настройках веб-доступа на хосте.", "Пароль доступа", "Подключиться", "Язык и оформление", "Диспетчер виртуальных машин", "Создать виртуальную машину", "Источники данных", "Все виртуальные машины",
    "Очистить диски", "Очистить кэш прошивки", "Выйти", "Обновить", "Поиск", "Поиск по имени или источнику данных", "Все состояния", "Имя", "Источник данных", "Состояние",
    "Выполнение", "Работает", "Остановлена", "Неизвестно", "Недоступно", "Нет виртуальных машин", "Создайте виртуальную машину или выберите другой источник данных.", "Состояние сообщает среда выполнения. Непроверенное состояние показано как неизвестное.", "Выберите виртуальную машину", "Просмотр сведений и доступных действий.",
    "Открыть экран", "Запустить", "Параметры машины", "Ещё", "Открытие или закрытие окна просмотра не влияет на работу ВМ.", "Назад к диспетчеру", "Управлять клавиатурой и мышью", "Отпустить управление", "Начать запись", "Остановить запись",
    "Питание", "Устройства", "Снимок экрана", "Только просмотр · после захвата управления нажмите F12, чтобы отпустить", "Экран виртуальной машины", "Ожидание экрана ВМ", "Устройства и носители", "Добавить устройство", "Носители берутся из списка регистрации хоста. Для изменения оборудования ВМ должна быть остановлена.", "Изменить параметры",
    "Сетевой кабель", "Удалить экземпляр, сохранить файлы", "Отмена", "Сохранить", "Закрыть", "Язык интерфейса", "Язык", "Названия языков даны в их собственном написании. Неподдерживаемые языки заменяются английским.", "Оформление", "Как в системе",
    "Светлое", "Тёмное", "Высокая контрастность системы имеет приоритет.", "Запросить завершение работы", "Жёсткий сброс", "Принудительно выключить", "Виртуальных машин: {count} · работает: {running}", "Только просмотр", "Управление · F12, чтобы отпустить", "Программная эмуляция",
    "Аппаратное ускорение", "Память", "Архитектура гостя", "Экран", "Сеть", "Прошивка", "Процессор", "Управление клавиатурой", "Запись", "Кадров: {count}",
    "Виртуальная машина не запущена", "Экран отключён; переподключение", "Нет доступного экрана", "ID устройства", "Тип устройства", "Шина", "Слот", "Нет носителя", "Только чтение", "Запись разрешена",
    "Создать диск", "Вставить / заменить", "Извлечь", "Изменить", "Удалить", "Объём, МиБ", "Формат", "Носитель", "Режим доступа", "Нет зарегистрированных носителей. Сначала зарегистрируйте носитель на хосте.",
    "Удалить это устройство, сохранив файл носителя?", "Новая виртуальная машина", "Каталог данных", "Шаблон машины", "Диск, МиБ (0 — не создавать)", "Нет доступного каталога данных", "Общие", "Вычисления", "Прошивка и загрузка", "Экран и ввод",
    "Сеть", "Совместимость", "Модель машины", "Модель процессора", "Число процессоров", "Память, МиБ", "Режим выполнения", "Порядок загрузки a/c/d", "Видеоустройство", "Устройство мыши",
    "Режим сети", "Сетевой адаптер", "Аудиоустройство", "Тайминг IDE", "Тайминг процессора", "Журнал последовательного порта", "Записывать экран виртуальной машины", "Ширина холста", "Высота холста", "Частота кадров",
    "Битрейт, бит/с", "Немедленно отключить питание этой виртуальной машины?", "Выполнить жёсткий сброс этой виртуальной машины?", "Удалить идентичность этого экземпляра и сохранить все файлы?", "Канал ввода перегружен. Управление отпущено, ввод не повторён.", "В этом источнике данных нет дисков, созданных продуктом.", "Нет неиспользуемого кэша прошивки, который можно безопасно удалить.", "Диск", "Пакет прошивки", "Безвозвратно удалить этот файл диска?",
    "Удалить этот неиспользуемый кэш прошивки? Файлы переменных экземпляров не затрагиваются.", "Сейчас нет изображения экрана.", "Источник данных выбран", "Зарегистрированный источник", "Доступен", "Источник недоступен", "{state} · {mode}", "Исходный экран {width} × {height}", "Показать устройства", "Скрыть устройства",
    "Все", "Вкл.", "Выкл.", "NAT", "Отключено", "Только чтение", "Запись разрешена", "Сохранено автоматически · работающие ВМ продолжают работу", "Проверьте выделенные поля и повторите попытку.", "Неверный пароль.",
    "Сеанс истёк. Войдите снова.", "Слишком много попыток. Повторите позже."],
  ja: [
    "ホストに接続済み", "このコンピューターに接続", "パスワードはホストの Web アクセス設定で確認できます。", "アクセスパスワード", "接続", "言語と外観", "仮想マシンマネージャー", "仮想マシンを作成", "データソース", "すべての仮想マシン",
    "ディスクを整理", "ファームウェアキャッシュを消去", "サインアウト", "更新", "検索", "名前またはデータソースを検索", "すべての状態", "名前", "データソース", "状態",
    "実行方式", "実行中", "停止", "不明", "利用不可", "仮想マシンがありません", "仮想マシンを作成するか、別のデータソースを選択してください。", "状態はランタイムから取得します。未確認の状態は不明と表示されます。", "仮想マシンを選択", "詳細と利用できる操作を表示します。",
    "画面を開く", "起動", "マシン設定", "その他", "ビューアーを開閉しても VM の実行状態は変わりません。", "マネージャーに戻る", "キーボードとマウスを操作", "操作を解除", "録画を開始", "録画を停止",
    "電源", "デバイス", "スクリーンショット", "表示のみ · 操作を取得した後は F12 で解除", "仮想マシンの画面", "VM の画面を待っています", "デバイスとメディア", "デバイスを追加", "メディアはホストの登録一覧から選びます。ハードウェアの変更には VM の停止が必要です。", "設定を編集",
    "ネットワークケーブル", "インスタンスを削除（ファイルは保持）", "キャンセル", "保存", "閉じる", "表示言語", "言語", "言語名はその言語自身の表記で示します。未対応の言語は英語になります。", "外観", "システム設定に従う",
    "ライト", "ダーク", "システムのハイコントラストが優先されます。", "シャットダウンを要求", "ハードリセット", "強制的に電源オフ", "仮想マシン {count} 台 · 実行中 {running} 台", "表示のみ", "操作中 · F12 で解除", "ソフトウェアエミュレーション",
    "ハードウェアアクセラレーション", "メモリ", "ゲストアーキテクチャ", "ディスプレイ", "ネットワーク", "ファームウェア", "プロセッサー", "キーボード操作", "録画", "{count} フレーム",
    "仮想マシンは実行されていません", "画面が切断されました。再接続しています", "利用できる画面がありません", "デバイス ID", "デバイスの種類", "バス", "スロット", "メディアなし", "読み取り専用", "書き込み可能",
    "ディスクを作成", "挿入 / 交換", "取り出し", "編集", "削除", "容量 MiB", "形式", "メディア", "アクセスモード", "登録済みのメディアがありません。先にホストでメディアを登録してください。",
    "このデバイスを削除し、メディアファイルは保持しますか？", "新しい仮想マシン", "データディレクトリ", "マシンのプリセット", "ディスク MiB（0 で作成しない）", "利用できるデータディレクトリがありません", "一般", "計算", "ファームウェアと起動", "ディスプレイと入力",
    "ネットワーク", "互換性", "マシンモデル", "CPU モデル", "CPU 数", "メモリ MiB", "実行方式", "起動順序 a/c/d", "ディスプレイデバイス", "マウスデバイス",
    "ネットワークモード", "ネットワークアダプター", "オーディオデバイス", "IDE タイミング", "CPU タイミング", "シリアルログ", "仮想マシンの画面を録画", "キャンバスの幅", "キャンバスの高さ", "フレームレート",
    "ビットレート bit/s", "この仮想マシンの電源をただちに切りますか？", "この仮想マシンをハードリセットしますか？", "このインスタンスの ID を削除し、すべてのファイルを保持しますか？", "入力接続が滞っています。操作を解除し、入力は再送していません。", "このデータソースには製品が作成したディスクがありません。", "安全に削除できる未使用のファームウェアキャッシュはありません。", "ディスク", "ファームウェアバンドル", "このディスクファイルを完全に削除しますか？",
    "この未使用のファームウェアキャッシュを削除しますか？インスタンスの変数ファイルには影響しません。", "現在の画面がありません。", "データソースを選択しました", "登録済みのソース", "利用可能", "ソースを利用できません", "{state} · {mode}", "元の画面 {width} × {height}", "デバイスを表示", "デバイスを隠す",
    "すべて", "オン", "オフ", "NAT", "未接続", "読み取り専用", "書き込み可能", "自動保存済み · 実行中の VM は動作を続けます", "強調表示された項目を確認して、もう一度お試しください。", "パスワードが正しくありません。",
    "セッションの有効期限が切れました。もう一度サインインしてください。", "試行回数が多すぎます。しばらくしてからお試しください。"],
  ko: [
    "호스트에 연결됨", "이 컴퓨터에 연결", "호스트의 웹 액세스 설정에서 암호를 확인하세요.", "액세스 암호", "연결", "언어 및 모양", "가상 머신 관리자", "가상 머신 만들기", "데이터 원본", "모든 가상 머신",
    "디스크 정리", "펌웨어 캐시 정리", "로그아웃", "새로 고침", "검색", "이름 또는 데이터 원본 검색", "모든 상태", "이름", "데이터 원본", "상태",
    "실행 방식", "실행 중", "중지됨", "알 수 없음", "사용할 수 없음", "가상 머신 없음", "가상 머신을 만들거나 다른 데이터 원본을 선택하세요.", "상태는 런타임에서 가져옵니다. 확인되지 않은 상태는 알 수 없음으로 표시됩니다.", "가상 머신 선택", "세부 정보와 사용 가능한 작업을 봅니다.",
    "화면 열기", "시작", "머신 설정", "더 보기", "뷰어를 열거나 닫아도 VM 실행 여부는 바뀌지 않습니다.", "관리자로 돌아가기", "키보드 및 마우스 제어", "제어 해제", "녹화 시작", "녹화 중지",
    "전원", "장치", "스크린샷", "보기 전용 · 제어를 가져온 뒤 F12를 눌러 해제", "가상 머신 화면", "VM 화면을 기다리는 중", "장치 및 미디어", "장치 추가", "미디어는 호스트 등록 목록에서 가져옵니다. 하드웨어를 바꾸려면 VM을 중지해야 합니다.", "설정 편집",
    "네트워크 케이블", "인스턴스 삭제, 파일 유지", "취소", "저장", "닫기", "인터페이스 언어", "언어", "언어 이름은 해당 언어 고유의 표기를 유지합니다. 지원되지 않는 언어는 영어로 표시됩니다.", "모양", "시스템 설정 사용",
    "밝게", "어둡게", "시스템 고대비 설정이 우선합니다.", "종료 요청", "하드 리셋", "강제 전원 끄기", "가상 머신 {count}대 · 실행 중 {running}대", "보기 전용", "제어 중 · F12로 해제", "소프트웨어 에뮬레이션",
    "하드웨어 가속", "메모리", "게스트 아키텍처", "디스플레이", "네트워크", "펌웨어", "프로세서", "키보드 제어", "녹화", "{count}프레임",
    "가상 머신이 실행 중이 아닙니다", "화면 연결이 끊겼습니다. 다시 연결하는 중", "사용할 수 있는 화면이 없습니다", "장치 ID", "장치 유형", "버스", "슬롯", "미디어 없음", "읽기 전용", "쓰기 가능",
    "디스크 만들기", "삽입 / 교체", "꺼내기", "편집", "제거", "용량 MiB", "형식", "미디어", "액세스 모드", "등록된 미디어가 없습니다. 먼저 호스트에서 미디어를 등록하세요.",
    "이 장치를 제거하고 미디어 파일은 유지할까요?", "새 가상 머신", "데이터 디렉터리", "머신 프리셋", "디스크 MiB(0이면 만들지 않음)", "사용할 수 있는 데이터 디렉터리가 없습니다", "일반", "컴퓨팅", "펌웨어 및 부팅", "디스플레이 및 입력",
    "네트워크", "호환성", "머신 모델", "CPU 모델", "CPU 수", "메모리 MiB", "실행 방식", "부팅 순서 a/c/d", "디스플레이 장치", "마우스 장치",
    "네트워크 모드", "네트워크 어댑터", "오디오 장치", "IDE 타이밍", "CPU 타이밍", "직렬 로그", "가상 머신 화면 녹화", "캔버스 너비", "캔버스 높이", "프레임 속도",
    "비트 전송률 bit/s", "이 가상 머신의 전원을 즉시 끊을까요?", "이 가상 머신을 하드 리셋할까요?", "이 인스턴스 ID를 삭제하고 모든 파일을 유지할까요?", "입력 연결이 밀려 있습니다. 제어를 해제했으며 입력은 다시 보내지 않았습니다.", "이 데이터 원본에는 제품이 만든 디스크가 없습니다.", "안전하게 제거할 수 있는 사용하지 않는 펌웨어 캐시가 없습니다.", "디스크", "펌웨어 번들", "이 디스크 파일을 영구적으로 삭제할까요?",
    "사용하지 않는 이 펌웨어 캐시를 삭제할까요? 인스턴스 변수 파일은 영향을 받지 않습니다.", "현재 화면이 없습니다.", "데이터 원본 선택됨", "등록된 원본", "사용 가능", "원본을 사용할 수 없음", "{state} · {mode}", "원래 화면 {width} × {height}", "장치 표시", "장치 숨기기",
    "전체", "켜짐", "꺼짐", "NAT", "연결 안 됨", "읽기 전용", "쓰기 가능", "자동 저장됨 · 실행 중인 VM은 계속 실행됩니다", "강조 표시된 필드를 확인하고 다시 시도하세요.", "암호가 올바르지 않습니다.",
    "세션이 만료되었습니다. 다시 로그인하세요.", "시도 횟수가 너무 많습니다. 나중에 다시 시도하세요."],
  ar: [
    "متصل بالمضيف", "الاتصال بهذا الحاسوب", "تجد كلمة المرور في إعدادات الوصول عبر الويب على المضيف.", "كلمة مرور الوصول", "اتصال", "اللغة والمظهر", "مدير الأجهزة الافتراضية", "إنشاء جهاز افتراضي", "مصادر البيانات", "كل الأجهزة الافتراضية",
    "تنظيف الأقراص", "مسح ذاكرة البرامج الثابتة المؤقتة", "تسجيل الخروج", "تحديث", "بحث", "ابحث بالاسم أو مصدر البيانات", "كل الحالات", "الاسم", "مصدر البيانات", "الحالة",
    "التنفيذ", "قيد التشغيل", "متوقف", "غير معروف", "غير متاح", "لا توجد أجهزة افتراضية", "أنشئ جهازًا افتراضيًا أو اختر مصدر بيانات آخر.", "تأتي الحالة من بيئة التشغيل. تظهر الحالة غير المؤكدة على أنها غير معروفة.", "اختر جهازًا افتراضيًا", "اعرض التفاصيل والإجراءات المتاحة.",
    "فتح الشاشة", "تشغيل", "إعدادات الجهاز", "المزيد", "فتح العارض أو إغلاقه لا يغيّر تشغيل الجهاز الافتراضي.", "العودة إلى المدير", "التحكم في لوحة المفاتيح والفأرة", "تحرير التحكم", "بدء التسجيل", "إيقاف التسجيل",
    "الطاقة", "الأجهزة", "لقطة شاشة", "عرض فقط · بعد تولي التحكم اضغط F12 للتحرير", "شاشة الجهاز الافتراضي", "في انتظار شاشة الجهاز الافتراضي", "الأجهزة والوسائط", "إضافة جهاز", "تأتي الوسائط من قائمة التسجيل على المضيف. تتطلب تغييرات العتاد إيقاف الجهاز الافتراضي.", "تعديل الإعدادات",
    "كبل الشبكة", "حذف النسخة مع الاحتفاظ بالملفات", "إلغاء", "حفظ", "إغلاق", "لغة الواجهة", "اللغة", "تحتفظ أسماء اللغات بكتابتها الأصلية. تُعرض اللغات غير المدعومة بالإنجليزية.", "المظهر", "استخدام إعداد النظام",
    "فاتح", "داكن", "تباين النظام العالي له الأولوية.", "طلب إيقاف التشغيل", "إعادة ضبط قسرية", "فصل الطاقة قسرًا", "{count} أجهزة افتراضية · {running} قيد التشغيل", "عرض فقط", "قيد التحكم · F12 للتحرير", "محاكاة برمجية",
    "تسريع بالعتاد", "الذاكرة", "معمارية الضيف", "الشاشة", "الشبكة", "البرامج الثابتة", "المعالج", "التحكم في لوحة المفاتيح", "التسجيل", "{count} إطارات",
    "الجهاز الافتراضي لا يعمل", "انقطعت الشاشة؛ جارٍ إعادة الاتصال", "لا تتوفر شاشة", "معرّف الجهاز", "نوع الجهاز", "الناقل", "الفتحة", "لا توجد وسائط", "للقراءة فقط", "قابل للكتابة",
    "إنشاء قرص", "إدراج / استبدال", "إخراج", "تعديل", "إزالة", "السعة MiB", "الصيغة", "الوسائط", "وضع الوصول", "لا توجد وسائط مسجلة متاحة. سجّل الوسائط على المضيف أولًا.",
    "إزالة هذا الجهاز مع الاحتفاظ بملف الوسائط؟", "جهاز افتراضي جديد", "دليل البيانات", "إعداد الجهاز المسبق", "القرص MiB (0 لا ينشئ قرصًا)", "لا يوجد دليل بيانات متاح", "عام", "الحوسبة", "البرامج الثابتة والإقلاع", "الشاشة والإدخال",
    "الشبكة", "التوافق", "طراز الجهاز", "طراز المعالج", "عدد المعالجات", "الذاكرة MiB", "وضع التنفيذ", "ترتيب الإقلاع a/c/d", "جهاز العرض", "جهاز الفأرة",
    "وضع الشبكة", "محوّل الشبكة", "جهاز الصوت", "توقيت IDE", "توقيت المعالج", "سجل المنفذ التسلسلي", "تسجيل شاشة الجهاز الافتراضي", "عرض اللوحة", "ارتفاع اللوحة", "معدل الإطارات",
    "معدل البت bit/s", "فصل الطاقة عن هذا الجهاز الافتراضي فورًا؟", "إعادة ضبط هذا الجهاز الافتراضي قسرًا؟", "حذف هوية هذه النسخة مع الاحتفاظ بكل الملفات؟", "اتصال الإدخال متراكم. حُرّر التحكم ولم يُعد إرسال الإدخال.", "لا يحتوي مصدر البيانات هذا على أقراص أنشأها المنتج.", "لا توجد ذاكرة مؤقتة غير مستخدمة للبرامج الثابتة يمكن إزالتها بأمان.", "القرص", "حزمة البرامج الثابتة", "حذف ملف القرص هذا نهائيًا؟",
    "حذف هذه الذاكرة المؤقتة غير المستخدمة للبرامج الثابتة؟ لا تتأثر ملفات متغيرات النسخ.", "لا توجد شاشة حالية.", "تم اختيار مصدر البيانات", "مصدر مسجّل", "متاح", "المصدر غير متاح", "{state} · {mode}", "الشاشة الأصلية {width} × {height}", "إظهار الأجهزة", "إخفاء الأجهزة",
    "الكل", "تشغيل", "إيقاف", "NAT", "غير متصل", "للقراءة فقط", "قابل للكتابة", "حُفظ تلقائيًا · تستمر الأجهزة العاملة في التشغيل", "تحقق من الحقول المميزة وحاول مرة أخرى.", "كلمة المرور غير صحيحة.",
    "انتهت صلاحية جلستك. سجّل الدخول مرة أخرى.", "محاولات كثيرة جدًا. حاول لاحقًا."],
  hi: [
    "होस्ट से जुड़ा है", "इस कंप्यूटर से जुड़ें", "पासवर्ड होस्ट की वेब एक्सेस सेटिंग में मिलेगा।", "एक्सेस पासवर्ड", "जुड़ें", "भाषा और रूप", "वर्चुअल मशीन प्रबंधक", "वर्चुअल मशीन बनाएँ", "डेटा स्रोत", "सभी वर्चुअल मशीनें",
    "डिस्क साफ़ करें", "फ़र्मवेयर कैश साफ़ करें", "साइन आउट", "रीफ़्रेश", "खोजें", "नाम या डेटा स्रोत खोजें", "सभी स्थितियाँ", "नाम", "डेटा स्रोत", "स्थिति",
    "निष्पादन", "चल रही है", "रुकी हुई", "अज्ञात", "उपलब्ध नहीं", "कोई वर्चुअल मशीन नहीं", "वर्चुअल मशीन बनाएँ या कोई दूसरा डेटा स्रोत चुनें।", "स्थिति रनटाइम से आती है। असत्यापित स्थिति अज्ञात दिखाई जाती है।", "कोई वर्चुअल मशीन चुनें", "विवरण और उपलब्ध कार्रवाइयाँ देखें।",
    "डिस्प्ले खोलें", "शुरू करें", "मशीन सेटिंग", "और", "व्यूअर खोलने या बंद करने से VM के चलने पर कोई असर नहीं पड़ता।", "प्रबंधक पर लौटें", "कीबोर्ड और माउस नियंत्रित करें", "नियंत्रण छोड़ें", "रिकॉर्डिंग शुरू करें", "रिकॉर्डिंग रोकें",
    "पावर", "डिवाइस", "स्क्रीनशॉट", "केवल देखें · नियंत्रण लेने के बाद छोड़ने के लिए F12 दबाएँ", "वर्चुअल मशीन डिस्प्ले", "VM डिस्प्ले की प्रतीक्षा", "डिवाइस और मीडिया", "डिवाइस जोड़ें", "मीडिया होस्ट की पंजीकरण सूची से आता है। हार्डवेयर बदलने के लिए VM का रुका होना ज़रूरी है।", "सेटिंग संपादित करें",
    "नेटवर्क केबल", "इंस्टेंस हटाएँ, फ़ाइलें रखें", "रद्द करें", "सहेजें", "बंद करें", "इंटरफ़ेस भाषा", "भाषा", "भाषाओं के नाम उनकी अपनी लिपि में रहते हैं। असमर्थित भाषाएँ अंग्रेज़ी में दिखती हैं।", "रूप", "सिस्टम सेटिंग का उपयोग करें",
    "हल्का", "गहरा", "सिस्टम का हाई कंट्रास्ट प्राथमिक है।", "शटडाउन का अनुरोध करें", "हार्ड रीसेट", "ज़बरदस्ती बिजली बंद करें", "{count} वर्चुअल मशीनें · {running} चल रही हैं", "केवल देखें", "नियंत्रण में · छोड़ने के लिए F12", "सॉफ़्टवेयर अनुकरण",
    "हार्डवेयर त्वरण", "मेमोरी", "गेस्ट आर्किटेक्चर", "डिस्प्ले", "नेटवर्क", "फ़र्मवेयर", "प्रोसेसर", "कीबोर्ड नियंत्रण", "रिकॉर्डिंग", "{count} फ़्रेम",
    "वर्चुअल मशीन नहीं चल रही है", "डिस्प्ले डिस्कनेक्ट हुआ; फिर से जुड़ रहा है", "कोई डिस्प्ले उपलब्ध नहीं", "डिवाइस ID", "डिवाइस प्रकार", "बस", "स्लॉट", "कोई मीडिया नहीं", "केवल पढ़ने योग्य", "लिखने योग्य",
    "डिस्क बनाएँ", "डालें / बदलें", "निकालें", "संपादित करें", "हटाएँ", "क्षमता MiB", "फ़ॉर्मेट", "मीडिया", "एक्सेस मोड", "कोई पंजीकृत मीडिया उपलब्ध नहीं। पहले होस्ट पर मीडिया पंजीकृत करें।",
    "यह डिवाइस हटाएँ और उसकी मीडिया फ़ाइल रखें?", "नई वर्चुअल मशीन", "डेटा निर्देशिका", "मशीन प्रीसेट", "डिस्क MiB (0 पर कोई नहीं बनेगी)", "कोई डेटा निर्देशिका उपलब्ध नहीं", "सामान्य", "कंप्यूट", "फ़र्मवेयर और बूट", "डिस्प्ले और इनपुट",
    "नेटवर्क", "संगतता", "मशीन मॉडल", "CPU मॉडल", "CPU संख्या", "मेमोरी MiB", "निष्पादन मोड", "बूट क्रम a/c/d", "डिस्प्ले डिवाइस", "माउस डिवाइस",
    "नेटवर्क मोड", "नेटवर्क एडैप्टर", "ऑडियो डिवाइस", "IDE टाइमिंग", "CPU टाइमिंग", "सीरियल लॉग", "वर्चुअल मशीन डिस्प्ले रिकॉर्ड करें", "कैनवस चौड़ाई", "कैनवस ऊँचाई", "फ़्रेम दर",
    "बिटरेट bit/s", "इस वर्चुअल मशीन की बिजली तुरंत काटें?", "इस वर्चुअल मशीन को हार्ड रीसेट करें?", "इस इंस्टेंस की पहचान हटाएँ और सभी फ़ाइलें रखें?", "इनपुट कनेक्शन पर भार है। नियंत्रण छोड़ दिया गया और इनपुट दोबारा नहीं भेजा गया।", "इस डेटा स्रोत में उत्पाद द्वारा बनाई गई कोई डिस्क नहीं है।", "ऐसा कोई अप्रयुक्त फ़र्मवेयर कैश नहीं है जिसे सुरक्षित रूप से हटाया जा सके।", "डिस्क", "फ़र्मवेयर बंडल", "यह डिस्क फ़ाइल स्थायी रूप से हटाएँ?",
    "यह अप्रयुक्त फ़र्मवेयर कैश हटाएँ? इंस्टेंस की वेरिएबल फ़ाइलें प्रभावित नहीं होंगी।", "अभी कोई डिस्प्ले नहीं है।", "डेटा स्रोत चुना गया", "पंजीकृत स्रोत", "उपलब्ध", "स्रोत उपलब्ध नहीं", "{state} · {mode}", "मूल डिस्प्ले {width} × {height}", "डिवाइस दिखाएँ", "डिवाइस छिपाएँ",
    "सभी", "चालू", "बंद", "NAT", "डिस्कनेक्ट", "केवल पढ़ने योग्य", "लिखने योग्य", "अपने आप सहेजा गया · चल रही VM चलती रहेंगी", "हाइलाइट किए गए फ़ील्ड जाँचें और फिर से प्रयास करें।", "पासवर्ड गलत है।",
    "आपका सत्र समाप्त हो गया है। फिर से साइन इन करें।", "बहुत अधिक प्रयास। बाद में फिर से प्रयास करें।"],
};

// Array tables: one text per locale, in LOCALES order
// (en, zh-CN, zh-TW, es, fr, de, pt-BR, ru, ja, ko, ar, hi).
const HUMAN_LABELS = {
  section: ["Section", "分区", "區段", "Sección", "Section", "Bereich", "Seção", "Раздел", "セクション", "섹션", "القسم", "अनुभाग"],
  configurationRevision: ["Configuration revision", "配置版本", "組態版本", "Revisión de la configuración", "Révision de la configuration", "Konfigurationsstand", "Revisão da configuração", "Версия конфигурации", "構成リビジョン", "구성 리비전", "مراجعة الإعدادات", "कॉन्फ़िगरेशन संशोधन"],
  machinesTitle: ["Virtual machines", "虚拟机", "虛擬機器", "Máquinas virtuales", "Machines virtuelles", "Virtuelle Maschinen", "Máquinas virtuais", "Виртуальные машины", "仮想マシン", "가상 머신", "الأجهزة الافتراضية", "वर्चुअल मशीनें"],
  createShort: ["Create", "创建", "建立", "Crear", "Créer", "Erstellen", "Criar", "Создать", "作成", "만들기", "إنشاء", "बनाएँ"],
  openShort: ["Open", "打开", "開啟", "Abrir", "Ouvrir", "Öffnen", "Abrir", "Открыть", "開く", "열기", "فتح", "खोलें"],
  details: ["Details", "详细信息", "詳細資料", "Detalles", "Détails", "Details", "Detalhes", "Подробности", "詳細", "세부 정보", "التفاصيل", "विवरण"],
  allMachinesShort: ["All machines", "全部机器", "所有機器", "Todas las máquinas", "Toutes les machines", "Alle Maschinen", "Todas as máquinas", "Все машины", "すべてのマシン", "모든 머신", "كل الأجهزة", "सभी मशीनें"],
  onThisComputer: ["On this computer", "在这台计算机上", "在這台電腦上", "En este equipo", "Sur cet ordinateur", "Auf diesem Computer", "Neste computador", "На этом компьютере", "このコンピューター", "이 컴퓨터", "على هذا الحاسوب", "इस कंप्यूटर पर"],
  copyValue: ["Copy value", "复制值", "複製值", "Copiar valor", "Copier la valeur", "Wert kopieren", "Copiar valor", "Копировать значение", "値をコピー", "값 복사", "نسخ القيمة", "मान कॉपी करें"],
  copied: ["Copied", "已复制", "已複製", "Copiado", "Copié", "Kopiert", "Copiado", "Скопировано", "コピーしました", "복사됨", "تم النسخ", "कॉपी किया गया"],
  copyFailed: ["Copy failed", "复制失败", "複製失敗", "No se pudo copiar", "Échec de la copie", "Kopieren fehlgeschlagen", "Falha ao copiar", "Не удалось скопировать", "コピーできませんでした", "복사 실패", "تعذّر النسخ", "कॉपी नहीं हो सका"],
  controlShort: ["Control", "控制", "控制", "Controlar", "Contrôler", "Steuern", "Controlar", "Управлять", "操作", "제어", "تحكم", "नियंत्रण"],
  recordShort: ["Record", "录制", "錄製", "Grabar", "Enregistrer", "Aufnehmen", "Gravar", "Записать", "録画", "녹화", "تسجيل", "रिकॉर्ड"],
};

// The machine count of the list, by the plural categories of each language
// (Intl.PluralRules): the machines, then the running ones.
const COUNT_FORMS = {
  en: [{ one: "{count} virtual machine", other: "{count} virtual machines" }, { other: "{running} running" }],
  "zh-CN": [{ other: "{count} 台虚拟机" }, { other: "{running} 台运行中" }],
  "zh-TW": [{ other: "{count} 台虛擬機器" }, { other: "{running} 台執行中" }],
  es: [{ one: "{count} máquina virtual", other: "{count} máquinas virtuales" }, { other: "{running} en ejecución" }],
  fr: [{ one: "{count} machine virtuelle", other: "{count} machines virtuelles" }, { other: "{running} en marche" }],
  de: [{ one: "{count} virtuelle Maschine", other: "{count} virtuelle Maschinen" }, { one: "{running} läuft", other: "{running} laufen" }],
  "pt-BR": [{ one: "{count} máquina virtual", other: "{count} máquinas virtuais" }, { other: "{running} em execução" }],
  ru: [{ other: "Виртуальных машин: {count}" }, { other: "работает: {running}" }],
  ja: [{ other: "仮想マシン {count} 台" }, { other: "実行中 {running} 台" }],
  ko: [{ other: "가상 머신 {count}대" }, { other: "실행 중 {running}대" }],
  ar: [{ zero: "لا توجد أجهزة افتراضية", one: "جهاز افتراضي واحد", two: "جهازان افتراضيان", few: "{count} أجهزة افتراضية",
    many: "{count} جهازًا افتراضيًا", other: "{count} جهاز افتراضي" }, { other: "{running} قيد التشغيل" }],
  hi: [{ one: "{count} वर्चुअल मशीन", other: "{count} वर्चुअल मशीनें" }, { one: "{running} चल रही है", other: "{running} चल रही हैं" }],
};

function vmCountText(count, running, code) {
  const language = code || locale;
  const forms = COUNT_FORMS[language] || COUNT_FORMS.en;
  const rules = new Intl.PluralRules(language);
  const pick = (table, n) => (table[rules.select(n)] || table.other).replace(/\{(\w+)\}/g, () => String(n));
  return pick(forms[0], count) + " · " + pick(forms[1], running);
}

// Texts of the page keyed by name, in each language (LOCALES order).
const PAGE_TEXTS = {
  settingsNeedStop: ["Stop the virtual machine to change its settings", "停止虚拟机后才能更改其设置", "停止虛擬機器後才能變更其設定",
    "Detenga la máquina virtual para cambiar su configuración", "Arrêtez la machine virtuelle pour modifier ses réglages",
    "Halten Sie die virtuelle Maschine an, um ihre Einstellungen zu ändern", "Pare a máquina virtual para alterar as configurações",
    "Остановите виртуальную машину, чтобы изменить её параметры", "設定を変更するには仮想マシンを停止してください",
    "설정을 바꾸려면 가상 머신을 중지하세요", "أوقف الجهاز الافتراضي لتغيير إعداداته", "सेटिंग बदलने के लिए वर्चुअल मशीन रोकें"],
};

// The service's own texts that the page shows, in each language (LOCALES order).
const SERVICE_TEXTS = {
  "Normal node management is unavailable": ["Normal node management is unavailable", "常规节点管理不可用", "一般節點管理無法使用",
    "La administración normal de nodos no está disponible", "La gestion normale des nœuds n’est pas disponible",
    "Die normale Knotenverwaltung ist nicht verfügbar", "O gerenciamento normal de nós não está disponível",
    "Обычное управление узлами недоступно", "通常のノード管理は利用できません", "일반 노드 관리를 사용할 수 없습니다",
    "الإدارة العادية للعُقد غير متاحة", "सामान्य नोड प्रबंधन उपलब्ध नहीं है"],
  "Original node tasks are unavailable": ["Original node tasks are unavailable", "原始节点任务不可用", "原始節點工作無法使用",
    "Las tareas del nodo original no están disponibles", "Les tâches du nœud d’origine ne sont pas disponibles",
    "Die Aufgaben des ursprünglichen Knotens sind nicht verfügbar", "As tarefas do nó original não estão disponíveis",
    "Задачи исходного узла недоступны", "元のノードのタスクは利用できません", "원래 노드 작업을 사용할 수 없습니다",
    "مهام العقدة الأصلية غير متاحة", "मूल नोड के कार्य उपलब्ध नहीं हैं"],
  "Browser image transfer is not available in this build": ["Browser image transfer is not available in this build",
    "此版本不支持浏览器镜像传输", "此版本不支援瀏覽器映像傳輸", "La transferencia de imágenes desde el navegador no está disponible en esta versión",
    "Le transfert d’images par le navigateur n’est pas disponible dans cette version",
    "Die Abbildübertragung im Browser ist in dieser Version nicht verfügbar",
    "A transferência de imagens pelo navegador não está disponível nesta versão",
    "Передача образов через браузер недоступна в этой сборке", "このビルドではブラウザーでのイメージ転送は利用できません",
    "이 빌드에서는 브라우저 이미지 전송을 사용할 수 없습니다", "نقل الصور عبر المتصفح غير متاح في هذا الإصدار",
    "इस बिल्ड में ब्राउज़र से इमेज स्थानांतरण उपलब्ध नहीं है"],
};

const SEND_KEYS_LABELS = {
  send_keys: ["Send keys", "发送按键", "傳送按鍵", "Enviar teclas", "Envoyer des touches", "Tasten senden", "Enviar teclas", "Отправить клавиши", "キーを送信", "키 보내기", "إرسال المفاتيح", "कुंजियाँ भेजें"],
  input_send: ["Send", "发送", "傳送", "Enviar", "Envoyer", "Senden", "Enviar", "Отправить", "送信", "보내기", "إرسال", "भेजें"],
};

const NETWORK_LABELS = {
  networks: ["Networks", "网络", "網路", "Redes", "Réseaux", "Netzwerke", "Redes", "Сети", "ネットワーク", "네트워크", "الشبكات", "नेटवर्क"],
  "shared-nat": ["Shared NAT", "共享 NAT", "共用 NAT", "NAT compartida", "NAT partagé", "Gemeinsames NAT", "NAT compartilhada", "Общий NAT", "共有 NAT", "공유 NAT", "NAT مشترك", "साझा NAT"],
  internal: ["Internal", "内部", "內部", "Interna", "Interne", "Intern", "Interna", "Внутренняя", "内部", "내부", "داخلية", "आंतरिक"],
  bridged: ["Bridged", "桥接", "橋接", "Puente", "Pont", "Überbrückt", "Ponte", "Мост", "ブリッジ", "브리지", "جسر", "ब्रिज्ड"],
  network_forwards: ["Port forwards", "端口转发", "連接埠轉送", "Reenvíos de puertos", "Redirections de ports", "Portweiterleitungen", "Encaminhamentos de porta", "Перенаправление портов", "ポート転送", "포트 포워딩", "إعادة توجيه المنافذ", "पोर्ट फ़ॉरवर्ड"],
  network_protocol: ["Protocol", "协议", "通訊協定", "Protocolo", "Protocole", "Protokoll", "Protocolo", "Протокол", "プロトコル", "프로토콜", "البروتوكول", "प्रोटोकॉल"],
  network_host_address: ["Host address", "主机地址", "主機位址", "Dirección del equipo", "Adresse de l’hôte", "Host-Adresse", "Endereço do host", "Адрес хоста", "ホストアドレス", "호스트 주소", "عنوان المضيف", "होस्ट पता"],
  network_host_adapter: ["Host adapter", "主机适配器", "主機介面卡", "Adaptador del equipo", "Carte de l’hôte", "Host-Adapter", "Adaptador do host", "Адаптер хоста", "ホストアダプター", "호스트 어댑터", "محوّل المضيف", "होस्ट एडैप्टर"],
  network_host_port: ["Host port", "主机端口", "主機連接埠", "Puerto del equipo", "Port de l’hôte", "Host-Port", "Porta do host", "Порт хоста", "ホストポート", "호스트 포트", "منفذ المضيف", "होस्ट पोर्ट"],
  network_guest_port: ["Guest port", "客户机端口", "客體連接埠", "Puerto del invitado", "Port de l’invité", "Gast-Port", "Porta do convidado", "Порт гостя", "ゲストポート", "게스트 포트", "منفذ الضيف", "गेस्ट पोर्ट"],
  network_capacity: ["Hardware capacity", "硬件容量", "硬體容量", "Capacidad de hardware", "Capacité matérielle", "Hardwarekapazität", "Capacidade de hardware", "Аппаратные возможности", "ハードウェアの容量", "하드웨어 용량", "سعة العتاد", "हार्डवेयर क्षमता"],
  network_create_first: ["Create a network of this type first.", "请先创建此类型的网络。", "請先建立此類型的網路。", "Cree primero una red de este tipo.", "Créez d’abord un réseau de ce type.", "Erstellen Sie zuerst ein Netzwerk dieses Typs.", "Crie primeiro uma rede deste tipo.", "Сначала создайте сеть этого типа.", "先にこの種類のネットワークを作成してください。", "먼저 이 유형의 네트워크를 만드세요.", "أنشئ شبكة من هذا النوع أولًا.", "पहले इस प्रकार का नेटवर्क बनाएँ।"],
  network_routing_hint: ["NAT reaches the outside through the host; internal networks connect only machines of this data source; bridged networks join a host adapter.", "NAT 通过主机访问外部；内部网络只连接此数据源的机器；桥接网络加入主机适配器。", "NAT 透過主機連到外部；內部網路只連接此資料來源的機器；橋接網路加入主機介面卡。", "NAT sale al exterior a través del equipo; las redes internas solo conectan máquinas de este origen; las redes puente se unen a un adaptador del equipo.", "Le NAT sort par l’hôte ; les réseaux internes ne relient que les machines de cette source ; les réseaux en pont rejoignent une carte de l’hôte.", "NAT erreicht das Außen über den Host; interne Netzwerke verbinden nur Maschinen dieser Datenquelle; überbrückte Netzwerke hängen an einem Host-Adapter.", "NAT sai pelo host; redes internas conectam só máquinas desta fonte; redes em ponte se juntam a um adaptador do host.", "NAT выходит наружу через хост; внутренние сети соединяют только машины этого источника; мостовые сети подключаются к адаптеру хоста.", "NAT はホスト経由で外部に接続し、内部ネットワークはこのデータソースのマシン同士だけを結び、ブリッジはホストのアダプターに参加します。", "NAT는 호스트를 거쳐 외부에 연결되고, 내부 네트워크는 이 데이터 원본의 머신끼리만 연결하며, 브리지 네트워크는 호스트 어댑터에 합류합니다.", "يصل NAT إلى الخارج عبر المضيف؛ تصل الشبكات الداخلية أجهزة هذا المصدر فقط؛ تنضم الشبكات الجسرية إلى محوّل المضيف.", "NAT होस्ट के ज़रिए बाहर जाता है; आंतरिक नेटवर्क केवल इस स्रोत की मशीनें जोड़ते हैं; ब्रिज्ड नेटवर्क होस्ट एडैप्टर से जुड़ते हैं।"],
  network_lan_confirm: ["This forward accepts connections from other computers on the network. Allow it?", "此转发将接受网络中其他计算机的连接。是否允许？", "此轉送會接受網路上其他電腦的連線。要允許嗎？", "Este reenvío acepta conexiones de otros equipos de la red. ¿Permitirlo?", "Cette redirection accepte les connexions d’autres ordinateurs du réseau. L’autoriser ?", "Diese Weiterleitung nimmt Verbindungen anderer Computer im Netzwerk an. Zulassen?", "Este encaminhamento aceita conexões de outros computadores da rede. Permitir?", "Это перенаправление принимает подключения других компьютеров сети. Разрешить?", "この転送はネットワーク上の他のコンピューターからの接続を受け付けます。許可しますか？", "이 포워딩은 네트워크의 다른 컴퓨터에서 오는 연결을 받습니다. 허용할까요?", "تقبل إعادة التوجيه هذه اتصالات من حواسيب أخرى على الشبكة. هل تسمح بها؟", "यह फ़ॉरवर्ड नेटवर्क के दूसरे कंप्यूटरों से कनेक्शन स्वीकार करेगा। अनुमति दें?"],
  network_reconcile: ["Repair", "修复", "修復", "Reparar", "Réparer", "Reparieren", "Reparar", "Восстановить", "修復", "복구", "إصلاح", "सुधारें"],
  network_prepare_host: ["Prepare bridge", "准备桥接", "準備橋接", "Preparar puente", "Préparer le pont", "Brücke vorbereiten", "Preparar ponte", "Подготовить мост", "ブリッジを準備", "브리지 준비", "تجهيز الجسر", "ब्रिज तैयार करें"],
  network_remove_host: ["Remove bridge authorization", "移除桥接授权", "移除橋接授權", "Quitar la autorización del puente", "Retirer l’autorisation du pont", "Brückenberechtigung entfernen", "Remover a autorização da ponte", "Отозвать разрешение моста", "ブリッジの許可を削除", "브리지 권한 제거", "إزالة تفويض الجسر", "ब्रिज प्राधिकरण हटाएँ"],
  network_local_bridge_help: ["Prepare or remove this bridge on the host itself.", "请在主机本机上准备或移除此桥接。", "請在主機本身準備或移除此橋接。", "Prepare o quite este puente en el propio equipo.", "Préparez ou retirez ce pont sur l’hôte lui-même.", "Bereiten Sie diese Brücke direkt auf dem Host vor oder entfernen Sie sie dort.", "Prepare ou remova esta ponte no próprio host.", "Подготовьте или удалите этот мост на самом хосте.", "このブリッジはホスト上で直接準備または削除してください。", "이 브리지는 호스트에서 직접 준비하거나 제거하세요.", "جهّز هذا الجسر أو أزله على المضيف نفسه.", "यह ब्रिज होस्ट पर ही तैयार करें या हटाएँ।"],
};

const IMAGE_LABELS = {
  image_source: ["Image source", "镜像来源", "映像來源", "Origen de la imagen", "Source de l’image", "Image-Quelle", "Origem da imagem", "Источник образа", "イメージの入手元", "이미지 원본", "مصدر الصورة", "इमेज स्रोत"],
  image_source_hint: ["Choose an exported image folder.", "选择一个已导出的镜像文件夹。", "選擇已匯出的映像資料夾。", "Elija una carpeta de imagen exportada.", "Choisissez un dossier d’image exportée.", "Wählen Sie einen exportierten Image-Ordner.", "Escolha uma pasta de imagem exportada.", "Выберите папку экспортированного образа.", "エクスポート済みのイメージフォルダーを選択します。", "내보낸 이미지 폴더를 선택하세요.", "اختر مجلد صورة مُصدَّرة.", "निर्यात की गई इमेज फ़ोल्डर चुनें।"],
  execution_location: ["Where to run", "运行位置", "執行位置", "Dónde ejecutar", "Où exécuter", "Ausführungsort", "Onde executar", "Где запускать", "実行場所", "실행 위치", "مكان التشغيل", "कहाँ चलाएँ"],
  this_computer: ["This computer", "这台计算机", "這台電腦", "Este equipo", "Cet ordinateur", "Dieser Computer", "Este computador", "Этот компьютер", "このコンピューター", "이 컴퓨터", "هذا الحاسوب", "यह कंप्यूटर"],
  image_export: ["Export image", "导出镜像", "匯出映像", "Exportar imagen", "Exporter l’image", "Image exportieren", "Exportar imagem", "Экспортировать образ", "イメージをエクスポート", "이미지 내보내기", "تصدير الصورة", "इमेज निर्यात करें"],
  image_include: ["Include", "包含", "包含", "Incluir", "Inclure", "Einschließen", "Incluir", "Включить", "含める", "포함", "تضمين", "शामिल करें"],
  image_output: ["Output folder", "输出文件夹", "輸出資料夾", "Carpeta de salida", "Dossier de sortie", "Zielordner", "Pasta de saída", "Папка вывода", "出力フォルダー", "출력 폴더", "مجلد الإخراج", "आउटपुट फ़ोल्डर"],
  image_run: ["Run image", "运行镜像", "執行映像", "Ejecutar imagen", "Exécuter une image", "Image ausführen", "Executar imagem", "Запустить образ", "イメージを実行", "이미지 실행", "تشغيل صورة", "इमेज चलाएँ"],
  image_select_folder: ["Select folder", "选择文件夹", "選擇資料夾", "Seleccionar carpeta", "Choisir un dossier", "Ordner auswählen", "Selecionar pasta", "Выбрать папку", "フォルダーを選択", "폴더 선택", "اختيار مجلد", "फ़ोल्डर चुनें"],
  image_tasks: ["Image tasks", "镜像任务", "映像工作", "Tareas de imagen", "Tâches d’image", "Image-Aufgaben", "Tarefas de imagem", "Задачи образов", "イメージのタスク", "이미지 작업", "مهام الصور", "इमेज कार्य"],
  image_download: ["Download", "下载", "下載", "Descargar", "Télécharger", "Herunterladen", "Baixar", "Скачать", "ダウンロード", "다운로드", "تنزيل", "डाउनलोड"],
  image_background_started: ["Started in the background", "已在后台开始", "已在背景開始", "Iniciado en segundo plano", "Démarré en arrière-plan", "Im Hintergrund gestartet", "Iniciado em segundo plano", "Запущено в фоне", "バックグラウンドで開始しました", "백그라운드에서 시작됨", "بدأ في الخلفية", "पृष्ठभूमि में शुरू हुआ"],
  guest_arch: ["Guest architecture", "客户机架构", "客體架構", "Arquitectura del invitado", "Architecture invitée", "Gastarchitektur", "Arquitetura do convidado", "Архитектура гостя", "ゲストアーキテクチャ", "게스트 아키텍처", "معمارية الضيف", "गेस्ट आर्किटेक्चर"],
  node_task_operation: ["Operation", "操作", "作業", "Operación", "Opération", "Vorgang", "Operação", "Операция", "操作", "작업", "العملية", "संचालन"],
  node_task_check: ["Check", "检查", "檢查", "Comprobar", "Vérifier", "Prüfen", "Verificar", "Проверить", "確認", "확인", "تحقق", "जाँचें"],
  node_task_failed: ["Failed", "失败", "失敗", "Fallida", "Échec", "Fehlgeschlagen", "Falhou", "Ошибка", "失敗", "실패", "فشل", "विफल"],
  node_task_pending: ["Pending", "等待中", "等待中", "Pendiente", "En attente", "Ausstehend", "Pendente", "Ожидает", "保留中", "대기 중", "قيد الانتظار", "लंबित"],
  node_task_empty: ["No tasks", "没有任务", "沒有工作", "No hay tareas", "Aucune tâche", "Keine Aufgaben", "Nenhuma tarefa", "Нет задач", "タスクはありません", "작업 없음", "لا توجد مهام", "कोई कार्य नहीं"],
  node_task_reboot: ["Restart required", "需要重新启动", "需要重新啟動", "Se requiere reinicio", "Redémarrage requis", "Neustart erforderlich", "Reinicialização necessária", "Требуется перезапуск", "再起動が必要です", "다시 시작 필요", "يلزم إعادة التشغيل", "पुनः आरंभ आवश्यक"],
  node_requests: ["Node tasks", "节点任务", "節點工作", "Tareas de nodos", "Tâches des nœuds", "Knotenaufgaben", "Tarefas de nós", "Задачи узлов", "ノードのタスク", "노드 작업", "مهام العُقد", "नोड कार्य"],
  node_requests_hint: ["Changes sent to other computers and their outcome.", "发送到其他计算机的更改及其结果。", "傳送到其他電腦的變更及其結果。", "Cambios enviados a otros equipos y su resultado.", "Modifications envoyées à d’autres ordinateurs et leur résultat.", "An andere Computer gesendete Änderungen und ihr Ergebnis.", "Alterações enviadas a outros computadores e seu resultado.", "Изменения, отправленные на другие компьютеры, и их итог.", "他のコンピューターに送った変更とその結果。", "다른 컴퓨터로 보낸 변경과 그 결과입니다.", "التغييرات المرسلة إلى حواسيب أخرى ونتائجها.", "दूसरे कंप्यूटरों को भेजे गए बदलाव और उनका परिणाम।"],
  node_task_state: ["Task state", "任务状态", "工作狀態", "Estado de la tarea", "État de la tâche", "Aufgabenstatus", "Estado da tarefa", "Состояние задачи", "タスクの状態", "작업 상태", "حالة المهمة", "कार्य की स्थिति"],
  node_task_unsubmitted: ["Not submitted", "未提交", "未提交", "No enviada", "Non soumise", "Nicht übermittelt", "Não enviada", "Не отправлено", "未送信", "제출 안 됨", "لم تُرسل", "जमा नहीं हुआ"],
  node_task_cache_warning: ["The cached result may be out of date.", "缓存的结果可能已过期。", "快取的結果可能已過時。", "El resultado en caché puede estar desactualizado.", "Le résultat en cache est peut-être périmé.", "Das zwischengespeicherte Ergebnis ist möglicherweise veraltet.", "O resultado em cache pode estar desatualizado.", "Кэшированный результат может быть устаревшим.", "キャッシュされた結果は古い可能性があります。", "캐시된 결과가 오래되었을 수 있습니다.", "قد تكون النتيجة المخزنة قديمة.", "कैश किया गया परिणाम पुराना हो सकता है।"],
  next_page: ["Next page", "下一页", "下一頁", "Página siguiente", "Page suivante", "Nächste Seite", "Próxima página", "Следующая страница", "次のページ", "다음 페이지", "الصفحة التالية", "अगला पृष्ठ"],
  cloud_init_user: ["Guest user name", "客户机用户名", "客體使用者名稱", "Usuario del invitado", "Nom d’utilisateur invité", "Benutzername im Gast", "Usuário do convidado", "Имя пользователя гостя", "ゲストのユーザー名", "게스트 사용자 이름", "اسم مستخدم الضيف", "गेस्ट उपयोगकर्ता नाम"],
  cloud_init_hint: ["Applied at the guest's first start.", "在客户机首次启动时应用。", "在客體第一次啟動時套用。", "Se aplica en el primer arranque del invitado.", "Appliqué au premier démarrage de l’invité.", "Wird beim ersten Start des Gasts angewendet.", "Aplicado na primeira inicialização do convidado.", "Применяется при первом запуске гостя.", "ゲストの初回起動時に適用されます。", "게스트를 처음 시작할 때 적용됩니다.", "يُطبَّق عند أول تشغيل للضيف.", "गेस्ट के पहली बार शुरू होने पर लागू होता है।"],
  cloud_public_key_file: ["Public key file", "公钥文件", "公開金鑰檔案", "Archivo de clave pública", "Fichier de clé publique", "Datei mit öffentlichem Schlüssel", "Arquivo de chave pública", "Файл открытого ключа", "公開鍵ファイル", "공개 키 파일", "ملف المفتاح العام", "सार्वजनिक कुंजी फ़ाइल"],
  download_location: ["Download location", "下载位置", "下載位置", "Ubicación de descarga", "Emplacement du téléchargement", "Download-Ort", "Local do download", "Место загрузки", "ダウンロード先", "다운로드 위치", "موقع التنزيل", "डाउनलोड स्थान"],
  image_cache_pull: ["Download to cache", "下载到缓存", "下載到快取", "Descargar a la caché", "Télécharger dans le cache", "In den Cache laden", "Baixar para o cache", "Загрузить в кэш", "キャッシュにダウンロード", "캐시로 다운로드", "تنزيل إلى الذاكرة المؤقتة", "कैश में डाउनलोड करें"],
};

// Help, about and agent Skill texts, per locale.
const PRODUCT_KEYS = ["help", "about", "user_guide", "website", "developed_by", "install_skill", "skill_install_update",
  "skill_current", "skill_update_available", "skill_modified", "skill_ready", "skill_client_missing", "skill_select",
  "skill_success", "skill_reload", "skill_scope", "skill_description", "skill_conflict", "skill_failed", "skill_partial",
  "cli_reference", "gui_help_intro"];
const PRODUCT_TEXTS = {
  en: ["Help", "About orvik", "User guide", "Website", "Developed by", "Install agent Skill", "Install or update the agent Skill",
    "The agent Skill is current", "An agent Skill update is available", "The installed agent Skill was changed locally", "The agent Skill is ready",
    "No supported agent client was found", "Choose where to install", "The agent Skill was installed", "Restart the agent client to load it",
    "Install scope", "The agent Skill teaches coding agents to drive orvik through its command line.", "Another Skill with this name exists",
    "The agent Skill could not be installed", "The agent Skill was installed only in part", "Command reference",
    "Manage the virtual machines of this computer from the browser; every action runs the same commands as the command line."],
  "zh-CN": ["帮助", "关于 orvik", "用户指南", "网站", "开发者", "安装代理技能", "安装或更新代理技能", "代理技能已是最新", "代理技能有可用更新", "已安装的代理技能在本地被修改",
    "代理技能已就绪", "未找到受支持的代理客户端", "选择安装位置", "代理技能已安装", "请重新启动代理客户端以加载", "安装范围", "代理技能教编程代理通过命令行操作 orvik。",
    "已存在同名的技能", "无法安装代理技能", "代理技能仅部分安装", "命令参考", "在浏览器中管理这台计算机的虚拟机；每个操作都运行与命令行相同的命令。"],
  "zh-TW": ["說明", "關於 orvik", "使用者指南", "網站", "開發者", "安裝代理技能", "安裝或更新代理技能", "代理技能已是最新版本", "代理技能有可用的更新", "已安裝的代理技能在本機遭到修改",
    "代理技能已就緒", "找不到支援的代理用戶端", "選擇安裝位置", "已安裝代理技能", "請重新啟動代理用戶端以載入", "安裝範圍", "代理技能教導程式代理透過命令列操作 orvik。",
    "已有同名的技能", "無法安裝代理技能", "代理技能僅部分安裝", "命令參考", "在瀏覽器中管理這台電腦的虛擬機器；每個動作都執行與命令列相同的命令。"],
  es: ["Ayuda", "Acerca de orvik", "Guía del usuario", "Sitio web", "Desarrollado por", "Instalar Skill del agente", "Instalar o actualizar la Skill del agente",
    "La Skill del agente está al día", "Hay una actualización de la Skill del agente", "La Skill instalada se modificó localmente", "La Skill del agente está lista",
    "No se encontró ningún cliente de agente compatible", "Elija dónde instalar", "Se instaló la Skill del agente", "Reinicie el cliente del agente para cargarla",
    "Ámbito de instalación", "La Skill enseña a los agentes de programación a manejar orvik desde su línea de comandos.", "Ya existe otra Skill con este nombre",
    "No se pudo instalar la Skill del agente", "La Skill del agente se instaló solo en parte", "Referencia de comandos",
    "Administre desde el navegador las máquinas virtuales de este equipo; cada acción ejecuta los mismos comandos que la línea de comandos."],
  fr: ["Aide", "À propos d’orvik", "Guide d’utilisation", "Site web", "Développé par", "Installer la Skill d’agent", "Installer ou mettre à jour la Skill d’agent",
    "La Skill d’agent est à jour", "Une mise à jour de la Skill d’agent est disponible", "La Skill installée a été modifiée localement", "La Skill d’agent est prête",
    "Aucun client d’agent compatible trouvé", "Choisissez où installer", "La Skill d’agent a été installée", "Redémarrez le client d’agent pour la charger",
    "Portée de l’installation", "La Skill apprend aux agents de code à piloter orvik par sa ligne de commande.", "Une autre Skill porte déjà ce nom",
    "Impossible d’installer la Skill d’agent", "La Skill d’agent n’a été installée qu’en partie", "Référence des commandes",
    "Gérez depuis le navigateur les machines virtuelles de cet ordinateur ; chaque action lance les mêmes commandes que la ligne de commande."],
  de: ["Hilfe", "Über orvik", "Benutzerhandbuch", "Website", "Entwickelt von", "Agenten-Skill installieren", "Agenten-Skill installieren oder aktualisieren",
    "Der Agenten-Skill ist aktuell", "Ein Update des Agenten-Skills ist verfügbar", "Der installierte Skill wurde lokal geändert", "Der Agenten-Skill ist bereit",
    "Kein unterstützter Agenten-Client gefunden", "Installationsort wählen", "Der Agenten-Skill wurde installiert", "Starten Sie den Agenten-Client neu, um ihn zu laden",
    "Installationsbereich", "Der Skill bringt Coding-Agenten bei, orvik über die Befehlszeile zu steuern.", "Ein anderer Skill mit diesem Namen existiert",
    "Der Agenten-Skill konnte nicht installiert werden", "Der Agenten-Skill wurde nur teilweise installiert", "Befehlsreferenz",
    "Verwalten Sie die virtuellen Maschinen dieses Computers im Browser; jede Aktion führt dieselben Befehle aus wie die Befehlszeile."],
  "pt-BR": ["Ajuda", "Sobre o orvik", "Guia do usuário", "Site", "Desenvolvido por", "Instalar Skill do agente", "Instalar ou atualizar a Skill do agente",
    "A Skill do agente está atualizada", "Há uma atualização da Skill do agente", "A Skill instalada foi alterada localmente", "A Skill do agente está pronta",
    "Nenhum cliente de agente compatível encontrado", "Escolha onde instalar", "A Skill do agente foi instalada", "Reinicie o cliente do agente para carregá-la",
    "Escopo da instalação", "A Skill ensina agentes de programação a operar o orvik pela linha de comando.", "Já existe outra Skill com este nome",
    "Não foi possível instalar a Skill do agente", "A Skill do agente foi instalada só em parte", "Referência de comandos",
    "Gerencie pelo navegador as máquinas virtuais deste computador; cada ação executa os mesmos comandos da linha de comando."],
  ru: ["Справка", "Об orvik", "Руководство пользователя", "Веб-сайт", "Разработчик", "Установить навык агента", "Установить или обновить навык агента",
    "Навык агента актуален", "Доступно обновление навыка агента", "Установленный навык изменён локально", "Навык агента готов",
    "Поддерживаемый клиент агента не найден", "Выберите место установки", "Навык агента установлен", "Перезапустите клиент агента, чтобы загрузить его",
    "Область установки", "Навык учит агентов-программистов управлять orvik через командную строку.", "Навык с таким именем уже существует",
    "Не удалось установить навык агента", "Навык агента установлен частично", "Справочник команд",
    "Управляйте виртуальными машинами этого компьютера из браузера; каждое действие выполняет те же команды, что и командная строка."],
  ja: ["ヘルプ", "orvik について", "ユーザーガイド", "Web サイト", "開発元", "エージェントスキルをインストール", "エージェントスキルをインストールまたは更新",
    "エージェントスキルは最新です", "エージェントスキルの更新があります", "インストール済みのスキルがローカルで変更されています", "エージェントスキルの準備ができました",
    "対応するエージェントクライアントが見つかりません", "インストール先を選択", "エージェントスキルをインストールしました", "読み込むにはエージェントクライアントを再起動してください",
    "インストール範囲", "このスキルはコーディングエージェントにコマンドラインで orvik を操作する方法を教えます。", "同じ名前の別のスキルがあります",
    "エージェントスキルをインストールできませんでした", "エージェントスキルは一部だけインストールされました", "コマンドリファレンス",
    "このコンピューターの仮想マシンをブラウザーから管理します。各操作はコマンドラインと同じコマンドを実行します。"],
  ko: ["도움말", "orvik 정보", "사용 설명서", "웹사이트", "개발", "에이전트 스킬 설치", "에이전트 스킬 설치 또는 업데이트",
    "에이전트 스킬이 최신입니다", "에이전트 스킬 업데이트가 있습니다", "설치된 스킬이 로컬에서 변경되었습니다", "에이전트 스킬이 준비되었습니다",
    "지원되는 에이전트 클라이언트가 없습니다", "설치 위치 선택", "에이전트 스킬을 설치했습니다", "불러오려면 에이전트 클라이언트를 다시 시작하세요",
    "설치 범위", "이 스킬은 코딩 에이전트에게 명령줄로 orvik을 다루는 방법을 알려 줍니다.", "같은 이름의 다른 스킬이 있습니다",
    "에이전트 스킬을 설치할 수 없습니다", "에이전트 스킬이 일부만 설치되었습니다", "명령 참조",
    "브라우저에서 이 컴퓨터의 가상 머신을 관리합니다. 모든 작업은 명령줄과 같은 명령을 실행합니다."],
  ar: ["المساعدة", "حول orvik", "دليل المستخدم", "الموقع", "من تطوير", "تثبيت مهارة الوكيل", "تثبيت مهارة الوكيل أو تحديثها",
    "مهارة الوكيل محدّثة", "يتوفر تحديث لمهارة الوكيل", "عُدّلت المهارة المثبتة محليًا", "مهارة الوكيل جاهزة",
    "لم يُعثر على عميل وكيل مدعوم", "اختر مكان التثبيت", "ثُبّتت مهارة الوكيل", "أعد تشغيل عميل الوكيل لتحميلها",
    "نطاق التثبيت", "تعلّم المهارة وكلاء البرمجة تشغيل orvik عبر سطر الأوامر.", "توجد مهارة أخرى بهذا الاسم",
    "تعذّر تثبيت مهارة الوكيل", "ثُبّتت مهارة الوكيل جزئيًا", "مرجع الأوامر",
    "أدر الأجهزة الافتراضية لهذا الحاسوب من المتصفح؛ كل إجراء يشغّل الأوامر نفسها التي يشغلها سطر الأوامر."],
  hi: ["सहायता", "orvik के बारे में", "उपयोगकर्ता गाइड", "वेबसाइट", "विकसितकर्ता", "एजेंट स्किल इंस्टॉल करें", "एजेंट स्किल इंस्टॉल या अपडेट करें",
    "एजेंट स्किल नवीनतम है", "एजेंट स्किल का अपडेट उपलब्ध है", "इंस्टॉल की गई स्किल स्थानीय रूप से बदली गई है", "एजेंट स्किल तैयार है",
    "कोई समर्थित एजेंट क्लाइंट नहीं मिला", "इंस्टॉल करने की जगह चुनें", "एजेंट स्किल इंस्टॉल हो गई", "लोड करने के लिए एजेंट क्लाइंट फिर से शुरू करें",
    "इंस्टॉल का दायरा", "यह स्किल कोडिंग एजेंटों को कमांड लाइन से orvik चलाना सिखाती है।", "इस नाम की दूसरी स्किल मौजूद है",
    "एजेंट स्किल इंस्टॉल नहीं हो सकी", "एजेंट स्किल आंशिक रूप से इंस्टॉल हुई", "कमांड संदर्भ",
    "इस कंप्यूटर की वर्चुअल मशीनें ब्राउज़र से प्रबंधित करें; हर कार्रवाई वही कमांड चलाती है जो कमांड लाइन चलाती है।"],
};
const PRODUCT_I18N = Object.fromEntries(LOCALES.map((code) =>
  [code, Object.fromEntries(PRODUCT_KEYS.map((key, i) => [key, PRODUCT_TEXTS[code][i]]))]));

// The first 58 keys of each locale's list form its TRANSLATIONS object; the
// other 104 form WEB_SUPPLEMENT (ten texts in WEB_LOCALES order). zh-CN
// carries all 162 in TRANSLATIONS.
const TRANSLATED_KEYS = 58;
const TRANSLATIONS = { en: {} };
const WEB_SUPPLEMENT = {};
(function splitTables() {
  const web = LOCALES.filter((code) => code !== "en" && code !== "zh-CN");
  TRANSLATIONS["zh-CN"] = Object.fromEntries(BASE_KEYS.map((key, i) => [key, LOCALE_TEXTS["zh-CN"][i]]));
  for (const code of web) {
    TRANSLATIONS[code] = Object.fromEntries(BASE_KEYS.slice(0, TRANSLATED_KEYS).map((key, i) => [key, LOCALE_TEXTS[code][i]]));
  }
  for (const [i, key] of BASE_KEYS.entries()) {
    if (i >= TRANSLATED_KEYS) WEB_SUPPLEMENT[key] = web.map((code) => LOCALE_TEXTS[code][i]);
  }
})();

// ---------------------------------------------------------------------------
// Merged text tables, locale choice and lookup.

const WEB_LOCALES = LOCALES.filter((code) => code !== "en" && code !== "zh-CN");
const MERGED = {};
(function mergeTables() {
  for (const code of LOCALES) {
    const own = Object.assign({}, TRANSLATIONS[code] || {});
    const index = WEB_LOCALES.indexOf(code);
    if (index >= 0) {
      for (const [key, texts] of Object.entries(WEB_SUPPLEMENT)) {
        if (!(key in own) && texts[index] !== undefined) own[key] = texts[index];
      }
    }
    const merged = Object.assign({}, BASE, own);
    const at = LOCALES.indexOf(code);
    for (const [key, texts] of Object.entries(HUMAN_LABELS)) merged[key] = texts[at];
    for (const [key, texts] of Object.entries(SEND_KEYS_LABELS)) merged[key] = texts[at];
    MERGED[code] = merged;
  }
})();

const PREFERENCES_KEY = "orvik.ui.preferences.v1";
let locale = "en";

function loadPreferences() {
  try {
    const value = JSON.parse(localStorage.getItem(PREFERENCES_KEY));
    const localeOk = value && (value.locale === "system" || LOCALES.includes(value.locale));
    const themeOk = value && ["system", "light", "dark"].includes(value.theme);
    if (localeOk && themeOk) return { locale: value.locale, theme: value.theme };
  } catch (ignored) { /* unreadable means the defaults */ }
  return { locale: "system", theme: "system" };
}

function savePreferences(preferences) {
  try { localStorage.setItem(PREFERENCES_KEY, JSON.stringify(preferences)); } catch (ignored) { /* private mode */ }
}

function chooseLocale(requested) {
  for (const raw of requested) {
    const tag = String(raw || "").replace(/_/g, "-");
    if (!tag) continue;
    if (LOCALES.includes(tag)) return tag;
    const lower = tag.toLowerCase();
    if (lower.startsWith("zh")) return /tw|hk|hant/.test(lower) ? "zh-TW" : "zh-CN";
    const primary = lower.split("-")[0];
    const found = LOCALES.find((code) => code.toLowerCase().split("-")[0] === primary);
    if (found) return found;
  }
  return "en";
}

function t(key, vars) {
  const at = LOCALES.indexOf(locale);
  let text;
  if (PAGE_TEXTS[key]) text = PAGE_TEXTS[key][at];
  if (text === undefined && IMAGE_LABELS[key]) text = IMAGE_LABELS[key][at];
  if (text === undefined && NETWORK_LABELS[key]) text = NETWORK_LABELS[key][at];
  if (text === undefined && PRODUCT_I18N[locale] && PRODUCT_I18N[locale][key] !== undefined) text = PRODUCT_I18N[locale][key];
  if (text === undefined && MERGED[locale] && MERGED[locale][key] !== undefined) text = MERGED[locale][key];
  if (text === undefined && BASE[key] !== undefined) text = BASE[key];
  if (text === undefined) text = key;
  if (vars) text = text.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
  return text;
}

// ---------------------------------------------------------------------------
// Small DOM helpers: text always goes in through textContent.

const $ = (id) => document.getElementById(id);

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "text") node.textContent = String(value);
    else if (name === "className") node.className = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else if (name === "dataset") Object.assign(node.dataset, value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function icon(name) { return el("span", { className: "icon i-" + name, "aria-hidden": "true" }); }

function button(label, onclick, options) {
  const o = options || {};
  const node = el("button", { type: "button", className: o.className, disabled: o.disabled, onclick,
    dataset: o.dataset, "aria-label": o.iconOnly ? label : undefined }, o.icon ? icon(o.icon) : null,
  o.iconOnly ? null : el("span", { text: label }));
  if (o.iconOnly) node.classList.add("icon-button");
  return node;
}

let noticeTimer = 0;
function notice(text) {
  const line = $("notice");
  line.textContent = String(text);
  line.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { line.hidden = true; }, 6500);
}

function errorText(error) { return error && error.message ? error.message : String(error); }

// ---------------------------------------------------------------------------
// Page state.

const state = {
  csrf: "", roots: [], root: "", vm: "", config: null, runtime: null, record: null, lease: false, ws: null,
  frameRuntime: "", refreshing: false, pointer: null, capabilities: null, sourceFilter: "", detail: null,
  detailConfig: null, detailRuntime: null,
};
let inventoryGeneration = 0;
let detailGeneration = 0;
let drawnFrame = false;
let reconnectTimer = 0;
let pendingInputs = 0;
let inputChain = Promise.resolve();
let writeChain = Promise.resolve();
let product = { version: "", company: "", website: "" };

// ---------------------------------------------------------------------------
// Requests.

class RequestError extends Error {
  constructor(message, code, details) { super(message); this.code = code; this.details = details || {}; }
}

async function request(path, body) {
  const init = { credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.headers["X-ORVIK-CSRF"] = state.csrf;
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  let envelope = null;
  try { envelope = await response.json(); } catch (ignored) { envelope = null; }
  if (response.status === 401 && path !== "/login") showSignIn();
  if (envelope && envelope.ok) return envelope.data;
  const error = (envelope && envelope.error) || { code: "INTERNAL_ERROR", message: "HTTP " + response.status };
  let message = error.message;
  if (error.code === "RATE_LIMITED") message = t("tryAgainLater");
  else if (error.code === "UNAUTHENTICATED") message = path === "/login" ? t("loginIncorrect") : t("sessionExpired");
  else if (SERVICE_TEXTS[message]) message = SERVICE_TEXTS[message][Math.max(0, LOCALES.indexOf(locale))];
  // The code is isolated left to right, so that a right-to-left text keeps
  // it whole, brackets included.
  throw new RequestError(message + " \u2066(" + error.code + ")\u2069", error.code, error.details);
}

const READ_ACTIONS = new Set(["node.inventory", "node.show", "node.resources", "node.request", "node.tasks",
  "node.tasks.check", "roots", "presets", "capabilities", "media-catalog", "list", "show", "record.status",
  "storage.list", "network.show", "network.nic.list", "network.list", "network.inspect", "network.members",
  "network.adapters", "network.capabilities", "network.host.inspect", "network.forward.list"]);

function uuid() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 15) | 64; b[8] = (b[8] & 63) | 128;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
}

function api(action, params, target, requestId) {
  const body = {
    action,
    root_id: target && target.root_id !== undefined ? target.root_id : state.root,
    vm_id: target && target.vm_id !== undefined ? target.vm_id : state.vm,
    params: params || {},
    request_id: requestId || uuid(),
  };
  if (READ_ACTIONS.has(action)) return request("/api", body);
  const run = writeChain.then(() => request("/api", body));
  writeChain = run.catch(() => undefined);
  return run;
}

// ---------------------------------------------------------------------------
// Language and theme.

let preferences = typeof document === "undefined" ? null : loadPreferences();

function applyTheme() {
  const root = document.documentElement;
  if (preferences.theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", preferences.theme);
  for (const radio of document.querySelectorAll('input[name="theme"]')) radio.checked = radio.value === preferences.theme;
}

function applyLanguage() {
  const requested = preferences.locale === "system" ? (navigator.languages && navigator.languages.length
    ? navigator.languages : [navigator.language]) : [preferences.locale];
  locale = chooseLocale(requested);
  document.documentElement.lang = locale;
  document.documentElement.dir = locale === "ar" ? "rtl" : "ltr";
  for (const node of document.querySelectorAll("[data-i18n]")) node.textContent = t(node.dataset.i18n);
  for (const node of document.querySelectorAll("[data-i18n-aria]")) node.setAttribute("aria-label", t(node.dataset.i18nAria));
  for (const node of document.querySelectorAll("[data-i18n-title]")) node.title = t(node.dataset.i18nTitle);
  for (const node of document.querySelectorAll("[data-i18n-placeholder]")) node.placeholder = t(node.dataset.i18nPlaceholder);
  const choice = $("locale-choice");
  choice.replaceChildren(el("option", { value: "system", text: locale === "zh-CN" ? "跟随系统" : "System default" }),
    ...LOCALES.map((code) => el("option", { value: code, text: LOCALE_NAMES[code] })));
  choice.value = preferences.locale;
  document.title = "orvik";
  if (state.csrf) { renderManager(); if (state.vm) renderViewer(); }
}

function openPreferences(section) {
  const dialog = $("prefs-dialog");
  if (!dialog.open) dialog.showModal();
  const target = $(section === "appearance" ? "prefs-appearance" : "prefs-language");
  const focus = target.querySelector("select, input:checked, input");
  if (focus) focus.focus();
}

// ---------------------------------------------------------------------------
// Sign-in and session.

function showSignIn() {
  closeSocket();
  state.csrf = "";
  state.lease = false;
  state.vm = "";
  $("app").hidden = true;
  $("signin").hidden = false;
  for (const id of ["form-dialog", "panel-dialog", "confirm-dialog"]) if ($(id).open) $(id).close();
  $("password").focus();
}

function showApplication() {
  $("signin").hidden = true;
  $("app").hidden = false;
  $("viewer").hidden = true;
  $("manager").hidden = false;
}

async function signIn(event) {
  event.preventDefault();
  const field = $("password");
  $("signin-error").textContent = "";
  $("connect").disabled = true;
  try {
    const data = await request("/login", { password: field.value });
    field.value = "";
    state.csrf = data.csrf;
    showApplication();
    await initialInventory();
  } catch (error) {
    $("signin-error").textContent = errorText(error);
  } finally {
    $("connect").disabled = false;
  }
}

async function signOut() {
  try { await request("/logout", {}); } catch (error) { notice(errorText(error)); }
  showSignIn();
}

async function initialInventory() {
  try { state.capabilities = await api("capabilities", {}, { root_id: "", vm_id: "" }); } catch (error) {
    state.capabilities = null;
    notice(errorText(error));
  }
  await inventory();
  const match = /^#(root-[0-9a-f]{32})\/(vm-[0-9a-f]{32})$/.exec(location.hash);
  if (match) openMachine(match[1], match[2]);
}

// ---------------------------------------------------------------------------
// Inventory and the manager view.

function sourceName(source) {
  if (source.remote) return source.name || source.source_key;
  if (source.default) return t("onThisComputer");
  const parts = String(source.path || "").split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : source.root_id;
}

function machineItems() {
  const items = [];
  for (const source of state.roots) {
    for (const machine of source.machines || []) {
      const item = Object.assign({}, machine, {
        root_id: source.root_id, source_key: source.source_key, source_name: sourceName(source),
        root_available: source.available !== false, remote: !!source.remote,
      });
      if (!source.remote) item.root_path = source.path;
      items.push(item);
    }
  }
  return items;
}

function itemKey(item) { return item.source_key + "/" + item.vm_id; }

function stateOf(item) {
  if (!item || item.root_available === false) return "unknown";
  return item.state === "running" || item.state === "stopped" ? item.state : "unknown";
}

async function inventory() {
  const generation = ++inventoryGeneration;
  let data;
  try { data = await api("roots", {}, { root_id: "", vm_id: "" }); } catch (error) {
    if (generation === inventoryGeneration) notice(errorText(error));
    return;
  }
  if (generation !== inventoryGeneration) return;
  const local = (data.roots || []).map((root) => Object.assign({}, root, { source_key: root.root_id, remote: false }));
  state.roots = local;
  reconcileDetail();
  renderManager();
  const features = state.capabilities && state.capabilities.features;
  if (features && features.registered_remote_nodes === true) {
    let nodes = [];
    try {
      await api("node.inventory", {}, { root_id: "", vm_id: "" });
    } catch (error) {
      nodes = [{ source_key: "node-directory", root_id: "", name: t("unavailableSource"), available: false,
        error: errorText(error), machines: [], remote: true }];
    }
    if (generation !== inventoryGeneration) return;
    state.roots = local.concat(nodes);
    renderManager();
  }
}

function reconcileDetail() {
  if (!state.detail) return;
  const fresh = machineItems().find((item) => itemKey(item) === itemKey(state.detail));
  if (fresh) {
    state.detail = fresh;
  } else {
    state.detail = Object.assign({}, state.detail, { root_available: false, state: "unknown" });
    state.detailConfig = null;
  }
}

function renderManager() {
  renderSources();
  renderRows();
  renderDetail();
}

function renderSources() {
  const list = $("source-list");
  const items = machineItems();
  const all = button(t("allMachinesShort"), () => { state.sourceFilter = ""; renderManager(); },
    { className: "source-item", dataset: { source: "" } });
  all.append(el("span", { className: "source-count", text: String(items.length) }));
  all.setAttribute("aria-current", state.sourceFilter === "" ? "true" : "false");
  const nodes = [all];
  for (const source of state.roots) {
    const available = source.available !== false;
    const label = source.remote && source.root_id ? sourceName(source) + " · " + source.root_id.slice(0, 13) : sourceName(source);
    const node = button(label, () => { state.sourceFilter = source.source_key; renderManager(); },
      { className: "source-item", dataset: { source: source.source_key }, disabled: !available && !source.remote });
    node.setAttribute("aria-current", state.sourceFilter === source.source_key ? "true" : "false");
    node.append(el("span", { className: "source-count",
      text: available ? String((source.machines || []).length) : t("unavailable") + (source.error ? " · " + source.error : "") }));
    const row = el("div", { className: "source-row" }, node);
    if (!source.remote) {
      row.append(button(t("networks"), () => networkRegistry(source.root_id), { icon: "network", iconOnly: true,
        dataset: { networks: source.root_id }, disabled: !available }));
    }
    nodes.push(row);
  }
  list.replaceChildren(...nodes);
}

function visibleItems() {
  const search = $("search").value.trim().toLocaleLowerCase(locale);
  const status = $("status-filter").value;
  return machineItems().filter((item) => {
    if (state.sourceFilter && item.source_key !== state.sourceFilter) return false;
    if (status && stateOf(item) !== status) return false;
    if (!search) return true;
    return [item.name, item.ref, item.source_name, item.root_path].some((value) =>
      String(value || "").toLocaleLowerCase(locale).includes(search));
  });
}

function stateLabel(value) { return t(value === "running" ? "running" : value === "stopped" ? "stopped" : "unknown"); }

function renderRows() {
  const rows = visibleItems();
  const running = rows.filter((item) => stateOf(item) === "running").length;
  $("vm-count").textContent = vmCountText(rows.length, running);
  $("empty").hidden = rows.length > 0;
  $("vm-rows").replaceChildren(...rows.map((item) => {
    const key = itemKey(item);
    const select = () => selectDetail(item);
    const row = el("tr", { tabindex: "0", "aria-selected": state.detail && itemKey(state.detail) === key ? "true" : "false",
      dataset: { key, vmId: item.vm_id, rootId: item.root_id },
      onclick: (event) => { if (!event.target.closest("button")) select(); },
      onkeydown: (event) => { if ((event.key === "Enter" || event.key === " ") && event.target === row) { event.preventDefault(); select(); } } },
    el("td", {}, el("button", { type: "button", className: "vm-name", text: item.name, disabled: !item.root_available || item.remote,
      onclick: () => openMachine(item.root_id, item.vm_id) })),
    el("td", { text: item.source_name }),
    el("td", {}, el("span", { className: "badge " + stateOf(item), text: stateLabel(stateOf(item)) })));
    return row;
  }));
}

async function selectDetail(item) {
  state.detail = item;
  state.detailConfig = null;
  state.detailRuntime = null;
  renderRows();
  renderDetail();
  const generation = ++detailGeneration;
  if (item.remote) return;
  try {
    const data = await api("show", {}, { root_id: item.root_id, vm_id: item.vm_id });
    if (generation !== detailGeneration) return;
    state.detailConfig = data.config;
    state.detailRuntime = data.runtime;
    renderDetail();
  } catch (error) {
    if (generation === detailGeneration) notice(errorText(error));
  }
}

async function refreshDetail() {
  if (state.detail && !state.detail.remote) await selectDetail(state.detail);
}

function detailLine(list, label, value) { list.append(el("dt", { text: label }), el("dd", { text: value })); }

function renderDetail() {
  const panel = $("detail");
  const item = state.detail;
  if (!item) {
    panel.replaceChildren(el("h2", { text: t("selectVm") }), el("p", { className: "hint", text: t("selectVmHelp") }));
    return;
  }
  const config = state.detailConfig;
  const runtimeState = state.detailRuntime ? state.detailRuntime.state : stateOf(item);
  const list = el("dl");
  detailLine(list, t("status"), stateLabel(runtimeState));
  if (config) {
    detailLine(list, t("cpu"), (config.cpu ? config.cpu.model + " × " + config.cpu.count : "—"));
    detailLine(list, t("memory"), String(config.memory_mib) + " MiB");
    detailLine(list, t("execution"), t(config.execution === "required" ? "required" : "software"));
  }
  detailLine(list, t("source"), item.source_name);
  if (item.remote) detailLine(list, "ref", item.ref || "");
  const target = { root_id: item.root_id, vm_id: item.vm_id };
  const local = !item.remote && item.root_available;
  const stopped = runtimeState === "stopped";
  panel.replaceChildren(el("h2", { text: item.name }), list, el("div", { className: "row" },
    button(t("openShort"), () => openMachine(item.root_id, item.vm_id), { icon: "monitor", className: "primary", disabled: !local }),
    button(t("power"), (event) => powerMenu(event.currentTarget, target, runtimeState), { icon: "power", disabled: !local }),
    button(t("machineSettings"), () => machineSettings(target), { icon: "settings", disabled: !local || !stopped || !config }),
    button(t("details"), () => detailsForm(item, config), { icon: "info" }),
    button(t("more"), (event) => contextMenu(event.currentTarget, [
      { label: t("details"), run: () => detailsForm(item, config) },
      { label: t("image_export"), disabled: !local || !stopped, run: () => imageAction("image.export", target) },
      { label: t("networks"), disabled: !local, run: () => machineInterfaces(target) },
      { label: t("deleteKeepFiles"), disabled: !local, run: () => deleteMachine(target) },
    ]), { icon: "more", iconOnly: true })));
}

function detailsForm(item, config) {
  form(t("details"), [
    { key: "name", label: t("name"), value: item.name },
    { key: "vm_id", label: "ID", value: item.vm_id },
    { key: "root", label: t("dataDirectory"), value: item.root_path || item.source_name },
    { key: "machine", label: t("machineModel"), value: config ? config.machine : "—" },
    { key: "execution", label: t("executionMode"), value: config ? config.execution : "—" },
  ], null, true);
}

async function deleteMachine(target) {
  if (!(await confirmText(t("deleteConfirm"), "", t("remove")))) return;
  try {
    await api("delete", {}, target);
    if (state.vm === target.vm_id) backToManager();
    if (state.detail && state.detail.vm_id === target.vm_id) state.detail = null;
    await inventory();
  } catch (error) { notice(errorText(error)); }
}

function localRoots() { return state.roots.filter((source) => !source.remote && source.available !== false); }

function currentLocalRoot() {
  const chosen = state.roots.find((source) => source.source_key === state.sourceFilter);
  if (chosen && chosen.remote) return null;
  if (chosen) return chosen;
  if (state.detail && !state.detail.remote) return state.roots.find((source) => source.root_id === state.detail.root_id) || null;
  return localRoots()[0] || null;
}

async function createMachine() {
  const selected = state.roots.find((source) => source.source_key === state.sourceFilter);
  if (selected && selected.remote) { notice(t("unavailable")); return; }
  const roots = localRoots();
  if (!roots.length) { notice(t("noDataDirectory")); return; }
  const capabilities = state.capabilities || {};
  // Each element holds its preset under "preset"; its id is the choice.
  const presets = (capabilities.presets || []).map((entry) => entry && entry.preset && entry.preset.id).filter((id) => typeof id === "string");
  const fallback = capabilities.guest_arch === "aarch64" ? "arm64" : "modern-x64";
  const requestId = uuid();
  form(t("createVm"), [
    { key: "root_id", label: t("dataDirectory"), choices: roots.map((root) => ({ value: root.root_id, label: sourceName(root) + " · " + root.path })),
      value: (selected || roots[0]).root_id },
    { key: "name", label: t("name"), value: t("createVmName") },
    { key: "preset", label: t("preset"), choices: presets.length ? presets : [fallback], value: presets.includes(fallback) ? fallback : presets[0] },
    { key: "disk_mib", label: t("diskSize"), type: "number", value: 32768, min: 0, max: 16777216 },
  ], async (values) => {
    const created = await api("create", { name: values.name, preset: values.preset, disk_mib: values.disk_mib },
      { root_id: values.root_id, vm_id: "" }, requestId);
    await inventory();
    const item = machineItems().find((entry) => entry.vm_id === created.vm_id);
    if (item) selectDetail(item);
  }, false, t("createShort"));
}

async function cleanupDisks() {
  const root = currentLocalRoot();
  if (!root) { notice(t("noDataDirectory")); return; }
  const target = { root_id: root.root_id, vm_id: "" };
  let entries;
  try { entries = await api("storage.list", {}, target); } catch (error) { notice(errorText(error)); return; }
  const disks = (Array.isArray(entries) ? entries : (entries && entries.disks) || []).filter((entry) => !entry.removed);
  if (!disks.length) { notice(t("storageEmpty")); return; }
  form(t("cleanupDisks"), [{ key: "path", label: t("disk"), choices: disks.map((disk) => ({ value: disk.path, label: disk.path })) }],
    async (values) => {
      const plan = await api("storage.cleanup", { path: values.path, plan: true }, target);
      if (!plan || plan.can_remove !== true) throw new RequestError("MEDIA_IN_USE", "MEDIA_IN_USE");
      if (!(await confirmText(t("deleteDiskConfirm"), plan.absolute_path || values.path, t("remove")))) throw new Error(t("cancel"));
      await api("storage.cleanup", { path: values.path, plan: false }, target);
    }, false, t("remove"));
}

async function cleanupFirmware() {
  const root = currentLocalRoot();
  if (!root) { notice(t("noDataDirectory")); return; }
  const target = { root_id: root.root_id, vm_id: "" };
  let entries;
  try { entries = await api("firmware.list", {}, target); } catch (error) { notice(errorText(error)); return; }
  const bundles = (Array.isArray(entries) ? entries : (entries && entries.bundles) || []).filter((entry) => entry.can_remove);
  if (!bundles.length) { notice(t("firmwareEmpty")); return; }
  form(t("cleanupFirmware"), [{ key: "bundle", label: t("firmwareBundle"), choices: bundles.map((entry) => ({
    value: entry.bundle, label: String(entry.bundle).slice(0, 16) + " · " + Math.round((entry.size || 0) / 1024) + " KiB" })) }],
  async (values) => {
    if (!(await confirmText(t("deleteFirmwareConfirm"), "", t("remove")))) throw new Error(t("cancel"));
    await api("firmware.cleanup", { bundle: values.bundle, plan: false }, target);
  }, false, t("remove"));
}

// Image and node pages arrive with the image and node features; until then
// their entries ask the service and show what it answers.
async function imageAction(action, target) {
  try {
    await api(action, {}, target || { root_id: (currentLocalRoot() || {}).root_id || "", vm_id: "" });
  } catch (error) { notice(errorText(error)); }
}

async function nodeTasks() {
  try { await api("node.tasks", { cursor: "" }, { root_id: "", vm_id: "" }); } catch (error) { notice(errorText(error)); }
}

// ---------------------------------------------------------------------------
// Help and product.

function helpMenu(anchor) {
  contextMenu(anchor, [
    { label: t("user_guide"), run: userGuide },
    { label: t("website"), disabled: !product.website, run: () => window.open(product.website, "_blank", "noopener") },
    { label: t("about"), run: about },
  ]);
}

async function userGuide() {
  const body = $("product-body");
  $("product-title").textContent = t("user_guide");
  const manual = el("div", { className: "help-text", text: "…" });
  body.replaceChildren(el("p", { text: t("gui_help_intro") }), el("p", { text: t("cli_reference") }), manual);
  $("product-dialog").showModal();
  try {
    const response = await fetch("/help", { credentials: "same-origin" });
    manual.textContent = await response.text();
  } catch (error) { manual.textContent = errorText(error); }
}

function about() {
  $("product-title").textContent = t("about");
  const parts = [el("p", { text: "orvik " + product.version }), el("p", { text: t("developed_by") + " " + product.company })];
  if (/^https:\/\//.test(product.website)) parts.push(el("a", { href: product.website, target: "_blank", rel: "noopener", text: product.website }));
  $("product-body").replaceChildren(...parts);
  $("product-dialog").showModal();
}

// ---------------------------------------------------------------------------
// Form engine, confirmations, menus.

let formState = null;

function form(title, fields, save, readOnly, submitLabel) {
  const dialog = $("form-dialog");
  $("form-title").textContent = title;
  $("form-error").textContent = "";
  const groups = [...new Set(fields.filter((field) => field.group).map((field) => field.group))];
  const inputs = {};
  const fieldNodes = fields.map((field) => {
    const id = "field-" + field.key;
    const fieldRead = readOnly || field.readOnly;
    let input;
    if (field.choices) {
      input = el("select", { id, name: field.key, disabled: fieldRead });
      for (const choice of field.choices) {
        const value = typeof choice === "string" ? choice : choice.value;
        const label = typeof choice === "string" ? optionLabel(choice) : choice.label;
        input.append(el("option", { value, text: label }));
      }
      if (field.value !== undefined) input.value = String(field.value);
    } else {
      input = el("input", { id, name: field.key, type: field.type || "text", readonly: fieldRead });
      if (field.type === "number") {
        input.min = field.min !== undefined ? field.min : 0;
        input.max = field.max !== undefined ? field.max : 1048576;
        input.step = field.step || 1;
      }
      if (field.value !== undefined && field.value !== null) input.value = String(field.value);
    }
    if (!fieldRead && !field.optional) input.required = true;
    inputs[field.key] = { input, field };
    const row = el("div", { className: "value-row" }, input);
    if (fieldRead && !field.choices) {
      row.append(button(t("copyValue"), async () => {
        try { await navigator.clipboard.writeText(input.value); notice(t("copied")); } catch (e) { notice(t("copyFailed")); }
      }, { icon: "copy", iconOnly: true }));
    }
    return el("div", { className: "field", dataset: { group: field.group || "", key: field.key } },
      el("label", { for: id, text: field.label }), row, field.hint ? el("p", { className: "hint", text: field.hint }) : null);
  });
  $("form-fields").replaceChildren(...fieldNodes);
  const tabs = $("form-tabs");
  const sections = $("form-sections");
  const selectGroup = (group) => {
    for (const node of fieldNodes) node.hidden = groups.length > 0 && node.dataset.group !== group;
    for (const tab of tabs.children) tab.setAttribute("aria-selected", tab.dataset.group === group ? "true" : "false");
    sections.value = group;
  };
  tabs.replaceChildren(...groups.map((group, index) => el("button", { type: "button", role: "tab", className: "tab",
    dataset: { group }, text: group, onclick: () => selectGroup(group),
    onkeydown: (event) => {
      let next = index;
      const forward = document.documentElement.dir === "rtl" ? "ArrowLeft" : "ArrowRight";
      const backward = forward === "ArrowRight" ? "ArrowLeft" : "ArrowRight";
      if (event.key === forward) next = (index + 1) % groups.length;
      else if (event.key === backward) next = (index + groups.length - 1) % groups.length;
      else if (event.key === "Home") next = 0;
      else if (event.key === "End") next = groups.length - 1;
      else return;
      event.preventDefault();
      selectGroup(groups[next]);
      tabs.children[next].focus();
    } })));
  sections.replaceChildren(...groups.map((group) => el("option", { value: group, text: group })));
  sections.hidden = groups.length < 2;
  sections.onchange = () => selectGroup(sections.value);
  if (groups.length) selectGroup(groups[0]);
  const submit = $("form-submit");
  submit.hidden = !!readOnly || !save;
  submit.textContent = submitLabel || t("save");
  $("form-cancel").textContent = readOnly ? t("close") : t("cancel");
  formState = { inputs, save, selectGroup };
  if (!dialog.open) dialog.showModal();
  const first = fieldNodes.find((node) => !node.hidden);
  if (first) { const control = first.querySelector("input, select"); if (control) control.focus(); }
}

function optionLabel(value) {
  const labels = { on: t("on"), off: t("off"), nat: t("nat"), running: t("running"), stopped: t("stopped"),
    software: t("software"), required: t("required"), "shared-nat": t("shared-nat"), internal: t("internal"),
    bridged: t("bridged"), disconnected: t("notConnected"), connected: t("on"), readonly: t("readonly"), writable: t("writableValue") };
  return labels[value] || value;
}

async function submitForm(event) {
  event.preventDefault();
  if (!formState || !formState.save) { $("form-dialog").close(); return; }
  const { inputs, save, selectGroup } = formState;
  const values = {};
  for (const { input, field } of Object.values(inputs)) {
    input.removeAttribute("aria-invalid");
    if (!input.checkValidity()) {
      input.setAttribute("aria-invalid", "true");
      if (field.group) selectGroup(field.group);
      $("form-error").textContent = t("formError");
      input.focus();
      return;
    }
    values[field.key] = field.type === "number" && input.value !== "" ? Number(input.value) : input.value;
  }
  const submit = $("form-submit");
  submit.disabled = true;
  $("form-error").textContent = "";
  const current = formState;
  try {
    await save(values);
    if (formState === current) { formState = null; $("form-dialog").close(); }
    if (state.vm) refreshMachine();
    inventory();
    refreshDetail();
  } catch (error) {
    if (formState === current) $("form-error").textContent = errorText(error);
  } finally {
    submit.disabled = false;
  }
}

// A yes-or-no question in the one confirmation dialog; `okLabel` names the
// action that confirming runs.
function confirmText(text, detail, okLabel) {
  const dialog = $("confirm-dialog");
  $("confirm-text").textContent = text;
  $("confirm-detail").textContent = detail || "";
  $("confirm-ok").textContent = okLabel || t("save");
  return new Promise((resolve) => {
    dialog.returnValue = "";
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.showModal();
    $("confirm-ok").focus();
  });
}

let popoverReturn = null;
function contextMenu(anchor, items) {
  const pop = $("popover");
  pop.replaceChildren(...items.map((item) => el("button", { type: "button", role: "menuitem", disabled: item.disabled,
    dataset: item.dataset, text: item.label, onclick: () => { closePopover(); item.run(); } })));
  pop.hidden = false;
  popoverReturn = anchor;
  const box = anchor.getBoundingClientRect();
  const width = pop.offsetWidth;
  const height = pop.offsetHeight;
  const left = Math.max(8, Math.min(box.left, window.innerWidth - width - 8));
  const top = box.bottom + height + 8 > window.innerHeight ? Math.max(8, box.top - height - 4) : box.bottom + 4;
  pop.style.left = left + "px";
  pop.style.top = top + "px";
  const first = pop.querySelector("button:not(:disabled)");
  if (first) first.focus();
}

function closePopover() {
  const pop = $("popover");
  if (pop.hidden) return;
  pop.hidden = true;
  if (popoverReturn) popoverReturn.focus();
  popoverReturn = null;
}

function popoverKeys(event) {
  const enabled = [...$("popover").querySelectorAll("button:not(:disabled)")];
  const at = enabled.indexOf(document.activeElement);
  let next = -1;
  if (event.key === "Escape") { event.preventDefault(); closePopover(); return; }
  if (event.key === "ArrowDown") next = (at + 1) % enabled.length;
  else if (event.key === "ArrowUp") next = (at + enabled.length - 1) % enabled.length;
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = enabled.length - 1;
  if (next >= 0 && enabled.length) { event.preventDefault(); enabled[next].focus(); }
}

function tooltips() {
  const tip = $("tooltip");
  const show = (event) => {
    const target = event.target.closest && event.target.closest("button.icon-button");
    if (!target) return;
    tip.textContent = target.getAttribute("aria-label") || "";
    tip.hidden = !tip.textContent;
    const box = target.getBoundingClientRect();
    tip.style.left = Math.max(4, Math.min(box.left, window.innerWidth - tip.offsetWidth - 4)) + "px";
    tip.style.top = (box.bottom + 4) + "px";
  };
  const hide = () => { tip.hidden = true; };
  document.addEventListener("mouseover", show);
  document.addEventListener("focusin", show);
  document.addEventListener("mouseout", hide);
  document.addEventListener("focusout", hide);
}

// ---------------------------------------------------------------------------
// The screen view.

const KEY_NAMES = {
  Enter: "ret", Escape: "esc", Backspace: "backspace", Tab: "tab", Space: "spc", Minus: "minus", Equal: "equal",
  BracketLeft: "bracket_left", BracketRight: "bracket_right", Backslash: "backslash", Semicolon: "semicolon",
  Quote: "apostrophe", Backquote: "grave_accent", Comma: "comma", Period: "dot", Slash: "slash", CapsLock: "caps_lock",
  ShiftLeft: "shift", ShiftRight: "shift_r", ControlLeft: "ctrl", ControlRight: "ctrl_r", AltLeft: "alt",
  AltRight: "alt_r", MetaLeft: "meta_l", MetaRight: "meta_r", ArrowLeft: "left", ArrowRight: "right", ArrowUp: "up",
  ArrowDown: "down", Home: "home", End: "end", PageUp: "pgup", PageDown: "pgdn", Insert: "insert", Delete: "delete",
  PrintScreen: "print", ScrollLock: "scroll_lock", Pause: "pause", NumLock: "num_lock", NumpadEnter: "kp_enter",
  NumpadAdd: "kp_add", NumpadSubtract: "kp_subtract", NumpadMultiply: "kp_multiply", NumpadDivide: "kp_divide",
  NumpadDecimal: "kp_decimal",
};

function keyName(code) {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return "kp_" + m[1];
  m = /^F([1-9]|1[0-2])$/.exec(code);
  if (m) return "f" + m[1];
  return KEY_NAMES[code] || null;
}

const SHORTCUTS = ["ctrl+alt+delete", "alt+tab", "ctrl+esc", "meta_l", "print"];
for (let n = 1; n <= 12; n++) SHORTCUTS.push("alt+f" + n, "ctrl+alt+f" + n);
const SHORTCUT_LABELS = { "ctrl+alt+delete": "Ctrl+Alt+Del", meta_l: "Super / Windows", print: "Print Screen" };

function openMachine(rootId, vmId) {
  if (state.lease) releaseControl();
  closeSocket();
  state.root = rootId;
  state.vm = vmId;
  state.config = null;
  state.runtime = null;
  state.record = null;
  state.frameRuntime = "";
  drawnFrame = false;
  history.replaceState(null, "", "#" + rootId + "/" + vmId);
  const canvas = $("screen");
  canvas.getContext("2d").clearRect(0, 0, canvas.width, canvas.height);
  $("screen-overlay").textContent = t("waitingDisplay");
  $("screen-overlay").hidden = false;
  $("original-size").textContent = "";
  $("manager").hidden = true;
  $("viewer").hidden = false;
  renderViewer();
  refreshMachine();
  connectSocket();
  inventory();
}

function backToManager() {
  if (state.lease) releaseControl();
  closeSocket();
  state.vm = "";
  state.root = "";
  history.replaceState(null, "", location.pathname);
  $("viewer").hidden = true;
  $("manager").hidden = false;
  renderManager();
}

async function refreshMachine() {
  if (!state.vm || state.refreshing) return;
  state.refreshing = true;
  const vm = state.vm;
  try {
    const data = await api("show");
    if (vm !== state.vm) return;
    state.config = data.config;
    state.runtime = data.runtime;
    try { state.record = await api("record.status"); } catch (ignored) { state.record = null; }
    if (vm !== state.vm) return;
  } catch (error) {
    if (vm === state.vm) notice(errorText(error));
  } finally {
    state.refreshing = false;
  }
  renderViewer();
}

function running() { return !!(state.runtime && state.runtime.state === "running"); }

function renderViewer() {
  if (!state.vm) return;
  const config = state.config || {};
  const runtimeState = state.runtime ? state.runtime.state : "unknown";
  const isRunning = running();
  $("viewer-name").textContent = config.name || state.vm;
  const badge = $("viewer-state");
  badge.textContent = stateLabel(runtimeState);
  badge.className = "badge " + (isRunning ? "running" : runtimeState === "stopped" ? "stopped" : "unknown");
  $("viewer-mode").textContent = t("runtimeMode", { state: stateLabel(runtimeState), mode: t(config.execution === "required" ? "required" : "software") });
  const record = state.record || {};
  const recordState = record.state || "idle";
  $("viewer-record").textContent = t("recording") + ": " + recordState + (record.frames ? " · " + t("frames", { count: record.frames }) : "");
  const network = config.network ? (config.network.mode === "off" ? t("off") : optionLabel(config.network.mode)) : "—";
  $("viewer-summary").textContent = [t("platform") + " " + (config.guest_arch || "—"),
    t("cpu") + " " + (config.cpu ? config.cpu.model + " × " + config.cpu.count : "—"),
    t("memory") + " " + (config.memory_mib || "—") + " MiB", t("execution") + " " + (config.execution || "—"),
    t("display") + " " + (config.display || "—"), t("network") + " " + network,
    t("firmware") + " " + (config.firmware ? config.firmware.type : "—")].join(" · ");
  const busyRecording = ["starting", "recording", "finalizing"].includes(recordState);
  $("viewer-start").hidden = isRunning;
  $("record-start").disabled = !isRunning || busyRecording;
  $("record-stop").hidden = !["starting", "recording"].includes(recordState);
  $("device-add").disabled = isRunning;
  $("viewer-settings").disabled = isRunning || !state.config;
  // A greyed entry says why.
  $("viewer-settings").title = isRunning ? t("settingsNeedStop") : "";
  $("take-control").hidden = state.lease;
  $("take-control").disabled = !isRunning;
  $("release-control").hidden = !state.lease;
  const pill = $("control-pill");
  pill.textContent = state.lease ? t("controlling") : t("viewOnly");
  pill.classList.toggle("controlled", state.lease);
  // The view-only line tells how control is given back; while controlling,
  // the pill says it.
  $("control-hint").hidden = state.lease;
  $("screen").classList.toggle("controlled", state.lease);
  if (state.runtime && !isRunning) {
    $("screen-overlay").textContent = t("notRunning");
    $("screen-overlay").hidden = false;
    state.lease = false;
  }
  const others = machineItems().filter((item) => item.vm_id !== state.vm && !item.remote);
  $("other-machines").replaceChildren(...others.slice(0, 12).map((item) => button(item.name,
    () => openMachine(item.root_id, item.vm_id), { className: "ghost", disabled: !item.root_available })));
  renderDevices();
}

function closeSocket() {
  clearTimeout(reconnectTimer);
  const socket = state.ws;
  state.ws = null;
  if (socket) socket.close();
}

// The screen socket is read, and its pictures decoded, by a worker running
// this script, so that the page's own thread only draws; where a worker
// cannot run, the page reads the socket itself.
function connectSocket() {
  clearTimeout(reconnectTimer);
  if (!state.vm || !state.csrf) return;
  const url = "wss://" + location.host + "/frames";
  const target = { root_id: state.root, vm_id: state.vm };
  let feed = null;
  let worker = null;
  let closed = false;
  const socket = {
    close() {
      closed = true;
      if (worker) worker.terminate();
      if (feed) feed.close();
    },
  };
  const drawn = () => {
    if (worker) worker.postMessage({ drawn: true });
    else if (feed) feed.drawn();
  };
  const sink = {
    picture(header, image) {
      try {
        if (state.ws === socket) drawPicture(header, image);
      } finally { image.close(); }
      drawn();
    },
    notice(text) { if (state.ws === socket) notice(text); },
    failure(failure) { if (state.ws === socket) notice(failure.key ? t(failure.key) : failure.message); },
    closed() {
      if (closed || state.ws !== socket) return;
      closed = true;
      if (worker) worker.terminate();
      state.ws = null;
      state.lease = false;
      $("screen-overlay").textContent = t("disconnected");
      $("screen-overlay").hidden = false;
      renderViewer();
      if (state.csrf && state.vm) reconnectTimer = setTimeout(connectSocket, 1500);
    },
  };
  const inPage = () => { feed = screenFeed(url, target, sink); };
  state.ws = socket;
  if (typeof Worker !== "function") { inPage(); return; }
  try {
    worker = new Worker("/app.js");
  } catch (ignored) {
    inPage();
    return;
  }
  let heard = false;
  worker.onmessage = (event) => {
    heard = true;
    const message = event.data || {};
    try {
      if (message.picture) sink.picture(message.picture, message.image);
      else if (message.notice !== undefined) sink.notice(message.notice);
      else if (message.failure) sink.failure(message.failure);
      else if (message.closed) sink.closed();
    } catch (error) {
      // A picture the page cannot draw breaks the socket, as a broken message does.
      sink.failure({ message: errorText(error) });
      sink.closed();
    }
  };
  worker.onerror = (event) => {
    if (event && event.preventDefault) event.preventDefault();
    worker.terminate();
    worker = null;
    if (closed) return;
    // A worker that never ran gives way to the page; one that broke later
    // is a broken socket.
    if (!heard) inPage();
    else sink.closed();
  };
  worker.postMessage({ open: { url, target } });
}

// The worker's side: one screen feed, its pictures passed to the page.
function screenWorker() {
  let feed = null;
  self.onmessage = (event) => {
    const message = event.data || {};
    if (message.open && !feed) {
      feed = screenFeed(message.open.url, message.open.target, {
        picture: (header, image) => self.postMessage({ picture: header, image }, [image]),
        notice: (text) => self.postMessage({ notice: String(text) }),
        failure: (failure) => self.postMessage({ failure }),
        closed: () => self.postMessage({ closed: true }),
      });
    } else if (message.drawn && feed) {
      feed.drawn();
    }
  };
}

// Decoding a busy full-screen picture takes longer than the stream's
// spacing of pictures, so up to this many are decoded side by side and
// handed on in the order they came. The next picture is asked for while
// fewer than this many wait to be drawn.
const SCREEN_DEPTH = 2;
const ACK = JSON.stringify({ ack: true });

// Client side of the screen socket: opens URL, names TARGET, decodes each
// picture (header, PNG of the changed rectangle) and gives it to
// sink.picture in order; the caller reports each drawing through drawn().
// A failure (noticed through sink.failure as a text key or a message)
// closes the socket; sink.closed follows any close but our own.
function screenFeed(url, target, sink) {
  const ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  let pending = 0;
  let owed = false;
  let failed = false;
  let order = Promise.resolve();
  const fail = (error) => {
    if (failed) return;
    failed = true;
    sink.failure(error && error.key ? { key: error.key } : { message: errorText(error) });
    try { ws.close(); } catch (ignored) { /* closing anyway */ }
  };
  const picture = (bytes) => {
    if (bytes.byteLength < 4) throw { key: "noDisplay" };
    const length = new DataView(bytes).getUint32(0, true);
    if (4 + length > bytes.byteLength) throw { key: "noDisplay" };
    const header = JSON.parse(new TextDecoder().decode(new Uint8Array(bytes, 4, length)));
    if (!header || typeof header !== "object") throw { key: "noDisplay" };
    pending++;
    if (pending < SCREEN_DEPTH) ws.send(ACK);
    else owed = true;
    const decoded = decodePicture(new Uint8Array(bytes, 4 + length));
    decoded.catch(() => undefined);  // reported in order below
    order = order.then(() => decoded).then((image) => {
      if (failed) image.close();
      else sink.picture(header, image);
    });
    order.catch(fail);
  };
  ws.onopen = () => ws.send(JSON.stringify(target));
  ws.onmessage = (event) => {
    if (failed) return;
    try {
      if (typeof event.data !== "string") { picture(event.data); return; }
      const message = JSON.parse(event.data);
      if (message && message.error) sink.notice(message.error.message || String(message.error));
    } catch (error) { fail(error); }
  };
  ws.onclose = () => sink.closed();
  return {
    drawn() {
      pending--;
      if (owed && !failed) { owed = false; ws.send(ACK); }
    },
    close() {
      ws.onclose = null;
      try { ws.close(); } catch (ignored) { /* already closed */ }
    },
  };
}

// ImageDecoder decodes from the bytes as they are; browsers without it (or
// without its PNG support) go through a Blob. Its frame becomes a bitmap
// here, which is several times cheaper to draw than the frame itself.
let imageDecoderWorks = typeof ImageDecoder === "function";
const BITMAP_OPTIONS = { colorSpaceConversion: "none", premultiplyAlpha: "none" };

async function decodePicture(png) {
  if (imageDecoderWorks) {
    let decoder = null;
    try {
      decoder = new ImageDecoder({ data: png, type: "image/png", ...BITMAP_OPTIONS });
      const frame = (await decoder.decode()).image;
      try {
        return await createImageBitmap(frame, BITMAP_OPTIONS);
      } finally { frame.close(); }
    } catch (error) {
      if (!error || error.name !== "NotSupportedError") throw error;
      imageDecoderWorks = false;
    } finally {
      if (decoder) decoder.close();
    }
  }
  return createImageBitmap(new Blob([png], { type: "image/png" }), BITMAP_OPTIONS);
}

function drawPicture(header, image) {
  const canvas = $("screen");
  if (canvas.width !== header.screen_width || canvas.height !== header.screen_height || header.runtime_id !== state.frameRuntime) {
    canvas.width = header.screen_width;
    canvas.height = header.screen_height;
  }
  const size = t("originalSize", { width: header.screen_width, height: header.screen_height });
  if ($("original-size").textContent !== size) $("original-size").textContent = size;
  state.frameRuntime = header.runtime_id;
  const context = canvas.getContext("2d");
  context.imageSmoothingEnabled = false;
  context.drawImage(image, header.x, header.y);
  drawnFrame = true;
  if (running() || !state.runtime) $("screen-overlay").hidden = true;
}

async function takeControl() {
  try {
    await api("control.open");
    state.lease = true;
    renderViewer();
    $("screen").focus();
  } catch (error) { notice(errorText(error)); }
}

function releaseControl() {
  const held = state.lease;
  state.lease = false;
  pendingInputs = 0;
  if (document.pointerLockElement) document.exitPointerLock();
  renderViewer();
  if (held) return api("control.close").catch(() => undefined);
  return Promise.resolve();
}

function sendInput(action, params) {
  if (!state.lease) return;
  if (pendingInputs >= 32) {
    releaseControl();
    notice(t("inputBacklog"));
    return;
  }
  pendingInputs++;
  inputChain = inputChain.then(() => (state.lease ? api(action, params) : undefined)).then(() => {
    pendingInputs = Math.max(0, pendingInputs - 1);
  }, (error) => {
    pendingInputs = Math.max(0, pendingInputs - 1);
    if (state.lease) { releaseControl(); notice(errorText(error)); }
  });
}

function screenKey(event) {
  if (!state.lease) return;
  event.preventDefault();
  event.stopPropagation();
  if (event.code === "F12") {
    if (event.type === "keydown") releaseControl();
    return;
  }
  if (event.type === "keydown" && event.repeat) return;
  const name = keyName(event.code);
  if (name) sendInput(event.type === "keydown" ? "input.key-down" : "input.key-up", { key: name });
}

function ps2() { return !!(state.config && state.config.input === "ps2"); }

function screenPointer(event) {
  if (!state.lease) return;
  const canvas = $("screen");
  if (ps2()) {
    if (document.pointerLockElement !== canvas) return;
    const previous = state.pointer && state.pointer.mode === "relative" ? state.pointer : { mode: "relative", x: 0, y: 0 };
    state.pointer = { mode: "relative", x: previous.x + event.movementX, y: previous.y + event.movementY };
    return;
  }
  const box = canvas.getBoundingClientRect();
  const x = Math.floor((event.clientX - box.left) * canvas.width / box.width);
  const y = Math.floor((event.clientY - box.top) * canvas.height / box.height);
  state.pointer = { mode: "absolute", x: Math.min(canvas.width - 1, Math.max(0, x)), y: Math.min(canvas.height - 1, Math.max(0, y)) };
}

function screenButton(event) {
  const canvas = $("screen");
  canvas.focus();
  if (!state.lease) return;
  event.preventDefault();
  if (ps2() && document.pointerLockElement !== canvas) {
    if (event.type === "mousedown" && canvas.requestPointerLock) {
      try { const p = canvas.requestPointerLock(); if (p && p.catch) p.catch(() => undefined); } catch (ignored) { /* refused */ }
    }
    return;
  }
  const names = ["left", "middle", "right"];
  if (event.button > 2) return;
  sendInput("input.button", { button: names[event.button], state: event.type === "mousedown" ? "down" : "up" });
}

function screenWheel(event) {
  if (!state.lease) return;
  event.preventDefault();
  sendInput("input.wheel", { steps: event.deltaY > 0 ? -1 : 1 });
}

function pointerTick() {
  if (state.pointer && state.lease && pendingInputs < 3) {
    const pointer = state.pointer;
    state.pointer = null;
    sendInput("input.move", pointer);
  }
}

async function controlTick() {
  if (!state.csrf) return;
  if (state.lease) {
    try { await api("control.renew"); } catch (error) {
      state.lease = false;
      renderViewer();
      notice(errorText(error));
    }
  }
  refreshMachine();
}

function sendKeys() {
  const vm = state.vm;
  form(t("send_keys"), [{ key: "keys", label: t("send_keys"), value: "ctrl+alt+delete",
    choices: SHORTCUTS.map((value) => ({ value, label: SHORTCUT_LABELS[value] || value })) }], async (values) => {
    if (state.vm !== vm || !running()) throw new Error(t("notRunning"));
    if (!SHORTCUTS.includes(values.keys)) throw new RequestError("INVALID_ARGUMENT", "INVALID_ARGUMENT");
    await releaseControl();
    await inputChain;
    await api("control.open");
    try { await api("input.key", { key: values.keys }); } finally { await api("control.close").catch(() => undefined); }
  }, false, t("input_send"));
}

function powerMenu(anchor, target, runtimeState) {
  const isRunning = runtimeState === "running";
  const run = async (action, confirmKey) => {
    if (confirmKey && !(await confirmText(t(confirmKey), "", t(action)))) return;
    try { await api(action, {}, target); } catch (error) { notice(errorText(error)); }
    if (state.vm) refreshMachine();
    inventory();
    refreshDetail();
  };
  contextMenu(anchor, [
    { label: t("start"), disabled: isRunning, dataset: { power: "start" }, run: () => run("start") },
    { label: t("shutdown"), disabled: !isRunning, dataset: { power: "shutdown" }, run: () => run("shutdown") },
    { label: t("reset"), disabled: !isRunning, dataset: { power: "reset" }, run: () => run("reset", "resetConfirm") },
    { label: t("poweroff"), disabled: !isRunning, dataset: { power: "poweroff" }, run: () => run("poweroff", "poweroffConfirm") },
  ]);
}

function recordStart() {
  form(t("recordVm"), [
    { key: "width", label: t("canvasWidth"), type: "number", value: 1920, min: 64, max: 3840 },
    { key: "height", label: t("canvasHeight"), type: "number", value: 1080, min: 64, max: 2160 },
    { key: "fps", label: t("frameRate"), type: "number", value: 30, min: 1, max: 60 },
    { key: "bitrate", label: t("bitrate"), type: "number", value: 6000000, min: 100000, max: 50000000 },
  ], (values) => api("record.start", values), false, t("startRecording"));
}

async function recordStop() {
  try { await api("record.stop", { recording_id: (state.record || {}).recording_id || "" }); } catch (error) { notice(errorText(error)); }
  refreshMachine();
}

function screenshot() {
  if (!drawnFrame) { notice(t("saveScreenshotMissing")); return; }
  $("screen").toBlob((blob) => {
    if (!blob) { notice(t("saveScreenshotMissing")); return; }
    const link = el("a", { href: URL.createObjectURL(blob), download: ((state.config || {}).name || state.vm) + ".png" });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }, "image/png");
}

// Devices and media.

function renderDevices() {
  const config = state.config;
  const list = $("device-list");
  if (!config) { list.replaceChildren(); return; }
  const isRunning = running();
  const stopped = !isRunning;
  list.replaceChildren(...(config.devices || []).map((device) => {
    const medium = (config.media || {})[device.id];
    const kindIcon = device.kind === "floppy" ? "floppy" : device.kind === "cdrom" ? "cd" : "disk";
    const disk = device.kind === "disk";
    return el("li", { dataset: { device: device.id } },
      el("div", { className: "row" }, icon(kindIcon), el("strong", { text: device.id })),
      el("span", { className: "muted", text: device.kind + " · " + device.bus + ":" + device.slot }),
      el("span", { className: "mono", text: medium ? medium.path + " · " + t(medium.readonly ? "readonly" : "writableValue") : t("emptyMedia") }),
      el("div", { className: "row" },
        button(t("attachReplace"), () => attachMedia(device), { disabled: disk && isRunning }),
        button(t("eject"), () => ejectMedia(device), { icon: "eject", disabled: !medium || (disk && isRunning) }),
        button(t("more"), (event) => contextMenu(event.currentTarget, [
          { label: t("createDisk"), disabled: !stopped || !disk || !!medium, run: () => createDisk(device) },
          { label: t("modify"), disabled: !stopped, run: () => deviceForm(device) },
          { label: t("remove"), disabled: !stopped, run: () => removeDevice(device) },
        ]), { icon: "more", iconOnly: true })));
  }));
}

function revision() { return state.config ? state.config.config_revision : 0; }

function deviceForm(device) {
  const capabilities = state.capabilities || {};
  const buses = capabilities.storage_buses || ["ide"];
  form(device ? t("modify") : t("addDevice"), [
    { key: "id", label: t("deviceId"), value: device ? device.id : "disk1", readOnly: !!device },
    { key: "kind", label: t("deviceType"), choices: capabilities.device_kinds || ["disk", "cdrom"], value: device ? device.kind : "disk" },
    { key: "bus", label: t("bus"), choices: buses, value: device ? device.bus : buses[0] },
    { key: "slot", label: t("slot"), type: "number", min: 0, max: 7, value: device ? device.slot : 1 },
  ], (values) => api(device ? "device.update" : "device.add", { value: values, revision: revision() }));
}

async function removeDevice(device) {
  if (!(await confirmText(t("removeDeviceConfirm"), "", t("remove")))) return;
  try { await api("device.remove", { device: device.id, revision: revision() }); } catch (error) { notice(errorText(error)); }
  refreshMachine();
}

function createDisk(device) {
  form(t("createDisk"), [
    { key: "disk_mib", label: t("capacity"), type: "number", min: 1, max: 16777216, value: 1024 },
    { key: "format", label: t("format"), choices: ["qcow2", "raw"], value: "qcow2" },
  ], (values) => api("storage.create", { disk_mib: values.disk_mib, format: values.format, device: device.id, revision: revision() }));
}

async function attachMedia(device) {
  let catalog;
  try { catalog = await api("media-catalog"); } catch (error) { notice(errorText(error)); return; }
  const media = (Array.isArray(catalog) ? catalog : []).filter((entry) => entry.available !== false);
  if (!media.length) { notice(t("hostMediaMissing")); return; }
  form(t("attachReplace"), [
    { key: "media_id", label: t("media"), choices: media.map((entry) => ({ value: entry.id, label: entry.name || entry.path })) },
    { key: "access", label: t("accessMode"), choices: ["readonly", "writable"], value: "readonly" },
  ], (values) => api("media.attach", { device: device.id, revision: revision(), media_id: values.media_id, writable: values.access === "writable" }));
}

async function ejectMedia(device) {
  try { await api("media.eject", { device: device.id, revision: revision() }); } catch (error) { notice(errorText(error)); }
  refreshMachine();
}

async function machineSettings(target) {
  let config = state.config;
  if (!target || target.vm_id !== state.vm) {
    try { config = (await api("show", {}, target)).config; } catch (error) { notice(errorText(error)); return; }
  }
  if (!config) return;
  const c = state.capabilities || {};
  const groups = { general: t("machineGeneral"), compute: t("machineCompute"), firmware: t("machineFirmware"),
    display: t("machineDisplay"), network: t("machineNetwork"), compat: t("machineCompatibility") };
  const fields = [
    { key: "name", label: t("name"), value: config.name, group: groups.general },
    { key: "vm_id", label: "ID", value: config.vm_id, readOnly: true, group: groups.general },
    { key: "guest_arch", label: t("platform"), value: config.guest_arch, readOnly: true, group: groups.general },
    { key: "config_revision", label: t("configurationRevision"), value: config.config_revision, readOnly: true, group: groups.general },
    { key: "machine", label: t("machineModel"), choices: c.machine_models || [config.machine], value: config.machine, group: groups.compute },
    { key: "cpu_model", label: t("cpuModel"), choices: c.cpu_models || [config.cpu.model], value: config.cpu.model, group: groups.compute },
    { key: "cpu_count", label: t("cpuCount"), type: "number", min: 1, max: 64, value: config.cpu.count, group: groups.compute },
    { key: "memory_mib", label: t("memoryMib"), type: "number", min: 4, value: config.memory_mib, group: groups.compute },
    { key: "execution", label: t("executionMode"), choices: ["software", "required"], value: config.execution, group: groups.compute },
    { key: "firmware", label: t("firmware"), choices: c.firmware_types || [config.firmware.type], value: config.firmware.type, group: groups.firmware },
    { key: "boot_order", label: t("bootOrder"), value: config.boot_order, group: groups.firmware },
    { key: "display", label: t("displayDevice"), choices: c.display_models || [config.display], value: config.display, group: groups.display },
    { key: "input", label: t("mouseDevice"), choices: c.input_models || [config.input], value: config.input, group: groups.display },
  ];
  const legacy = !Array.isArray(config.interfaces);
  if (legacy && config.network) {
    fields.push({ key: "network_mode", label: t("networkMode"), choices: ["off", "nat", "disconnected"], value: config.network.mode, group: groups.network },
      { key: "network_model", label: t("networkCard"), choices: c.network_models || [config.network.model], value: config.network.model, group: groups.network });
  } else if (!legacy) {
    config.interfaces.forEach((nic, index) => fields.push({ key: "nic" + index, label: t("networkCard"), readOnly: true,
      value: [nic.id, nic.mode, nic.model].join(" · "), group: groups.network }));
  }
  fields.push(
    { key: "audio", label: t("audioDevice"), choices: c.audio_models || [config.audio], value: config.audio, group: groups.compat },
    { key: "ide_timing", label: t("ideTiming"), choices: c.ide_timing_modes || ["standard"], value: config.ide_timing || "standard", group: groups.compat },
    { key: "cpu_timing", label: t("cpuTiming"), choices: c.cpu_timing_modes || ["standard"], value: config.cpu_timing || "standard", group: groups.compat },
    { key: "serial", label: t("serialLog"), choices: ["on", "off"], value: config.serial ? "on" : "off", group: groups.compat });
  form(t("editSettings"), fields, (values) => {
    const value = JSON.parse(JSON.stringify(config));
    for (const key of ["name", "machine", "memory_mib", "execution", "boot_order", "display", "input", "audio", "ide_timing", "cpu_timing"]) {
      if (key in values) value[key] = values[key];
    }
    value.cpu = { model: values.cpu_model, count: values.cpu_count };
    value.firmware = Object.assign({}, value.firmware, { type: values.firmware });
    value.serial = values.serial === "on";
    if ("network_mode" in values) value.network = Object.assign({}, value.network, { mode: values.network_mode, model: values.network_model });
    return api("config.apply", { value, revision: config.config_revision }, target || undefined);
  });
}

// ---------------------------------------------------------------------------
// Network dialogs.

function panel(title, rootId, actions, body) {
  $("panel-title").textContent = title;
  const root = state.roots.find((source) => source.root_id === rootId);
  $("panel-hint").textContent = t("source") + ": " + (root ? sourceName(root) : rootId);
  $("panel-actions").replaceChildren(...actions);
  $("panel-body").replaceChildren(...body);
  if (!$("panel-dialog").open) $("panel-dialog").showModal();
}

function closing(run) { return () => { $("panel-dialog").close(); run(); }; }

function jsonLines(value) {
  if (Array.isArray(value)) return value.map((entry) => el("div", { className: "plan-line", text: JSON.stringify(entry) }));
  if (value && typeof value === "object") return Object.entries(value).map(([key, entry]) => el("div", { className: "plan-line", text: key + ": " + JSON.stringify(entry) }));
  return [el("div", { className: "plan-line", text: JSON.stringify(value) })];
}

function readOnlyForm(title, value) {
  const entries = Array.isArray(value) ? value.map((entry, index) => [String(index), entry])
    : value && typeof value === "object" ? Object.entries(value) : [["value", value]];
  form(title, entries.map(([key, entry]) => ({ key: "ro-" + key, label: key, value: typeof entry === "string" ? entry : JSON.stringify(entry) })), null, true);
}

async function machineInterfaces(target) {
  let shown;
  let network;
  try {
    [shown, network] = await Promise.all([api("show", {}, target), api("network.show", {}, target)]);
  } catch (error) { notice(errorText(error)); return; }
  const config = shown.config;
  const stopped = !shown.runtime || shown.runtime.state !== "running";
  const interfaces = network.interfaces || [];
  const cards = interfaces.map((nic, index) => {
    const effective = nic.effective || {};
    return el("div", { className: "panel-card", dataset: { nic: nic.id } },
      el("strong", { text: t("networkCard") + " " + (index + 1) }),
      el("span", { className: "mono", text: [nic.id, "slot " + nic.slot, nic.mode, nic.model, nic.mac].join(" · ") }),
      el("span", { text: (nic.enabled ? t("on") : t("off")) + " · " + t("networkCable") + " " + (nic.link_state === "connected" ? t("on") : t("notConnected")) + (nic.network_id ? " · " + nic.network_id : "") }),
      el("span", { className: "muted", text: [effective.state, effective.reason_code, effective.reserved_ipv4 || nic.reserved_ipv4].filter(Boolean).join(" · ") }),
      el("div", { className: "row" },
        button(t("networkCable"), closing(async () => {
          try { await api(nic.link_state === "connected" ? "network.disconnect" : "network.connect", { nic_id: nic.id, revision: config.config_revision }, target); } catch (error) { notice(errorText(error)); }
          machineInterfaces(target);
        }), { disabled: !nic.enabled }),
        button(t("modify"), closing(() => interfaceForm(target, config, nic)), { disabled: !stopped }),
        button(t("remove"), closing(async () => {
          if (await confirmText(t("remove") + " " + nic.id + "?", "", t("remove"))) {
            try { await api("network.nic.remove", { nic_id: nic.id, revision: config.config_revision }, target); } catch (error) { notice(errorText(error)); }
          }
          machineInterfaces(target);
        }), { disabled: !stopped }),
        button(t("network_forwards"), closing(() => forwardsDialog(target, nic)))));
  });
  panel(t("network") + " · " + config.name, target.root_id, [
    button(t("addDevice"), closing(() => interfaceForm(target, config, null)), { icon: "plus", disabled: !stopped, dataset: { action: "nic-add" } }),
    button(t("networks"), closing(() => networkRegistry(target.root_id)), { icon: "network" }),
  ], [el("p", { className: "hint", text: t("network_routing_hint") }), interfaces.length ? null : el("p", { text: "0" }), ...cards].filter(Boolean));
}

async function interfaceForm(target, config, nic) {
  let capabilities = {};
  let networks = [];
  try {
    const [caps, list] = await Promise.all([api("network.capabilities", {}, target), api("network.list", {}, { root_id: target.root_id, vm_id: "" })]);
    capabilities = caps || {};
    networks = Array.isArray(list) ? list : (list && list.networks) || [];
  } catch (error) { notice(errorText(error)); return; }
  const hardware = capabilities.hardware || {};
  const models = hardware.models || (state.capabilities || {}).network_models || ["e1000"];
  const slots = [""].concat((hardware.available_slots || []).map(String));
  if (nic && nic.slot !== undefined && !slots.includes(String(nic.slot))) slots.push(String(nic.slot));
  const requestId = uuid();
  form(nic ? t("modify") : t("addDevice"), [
    { key: "id", label: t("deviceId"), value: nic ? nic.id : "", readOnly: !!nic, optional: true },
    { key: "mode", label: t("networkMode"), choices: ["nat", "shared-nat", "internal", "bridged"], value: nic ? nic.mode : "nat" },
    { key: "model", label: t("networkCard"), choices: models, value: nic ? nic.model : models[0] },
    { key: "slot", label: t("slot"), choices: slots.map((slot) => ({ value: slot, label: slot || "—" })), value: nic && nic.slot !== undefined ? String(nic.slot) : "", readOnly: !!nic, optional: true },
    { key: "mac", label: "MAC", value: nic ? nic.mac : "", optional: true },
    { key: "enabled", label: t("status"), choices: ["on", "off"], value: nic && !nic.enabled ? "off" : "on" },
    { key: "link_state", label: t("networkCable"), choices: [{ value: "connected", label: t("on") }, { value: "disconnected", label: t("off") }], value: nic ? nic.link_state : "connected" },
    { key: "network_id", label: t("networks"), choices: [{ value: "", label: "—" }].concat(networks.map((net) => ({ value: net.network_id, label: [net.name, net.type, net.network_id].join(" · ") }))),
      value: nic && nic.network_id ? nic.network_id : "", optional: true },
    { key: "nat_cidr", label: "NAT IPv4 CIDR", value: nic && nic.nat_cidr ? nic.nat_cidr : "", optional: true },
    { key: "capacity", label: t("network_capacity"), value: JSON.stringify(hardware), readOnly: true },
  ], async (values) => {
    const value = Object.assign({}, nic || {}, { mode: values.mode, model: values.model, enabled: values.enabled === "on", link_state: values.link_state });
    delete value.effective;
    delete value.forwards;
    delete value.reserved_ipv4;
    if (values.slot !== "") value.slot = Number(values.slot); else if (!nic) delete value.slot;
    if (values.mac) value.mac = values.mac; else if (!nic) delete value.mac;
    const params = { value, revision: config.config_revision };
    if (values.mode === "nat") {
      delete value.network_id;
      if (values.nat_cidr) value.nat_cidr = values.nat_cidr;
    } else {
      delete value.nat_cidr;
      const chosen = networks.find((net) => net.network_id === values.network_id && net.type === values.mode);
      if (!chosen) throw new Error(t("network_create_first"));
      value.network_id = chosen.network_id;
      params.network_revision = chosen.revision;
    }
    if (nic) params.nic_id = nic.id;
    await api(nic ? "network.nic.update" : "network.nic.add", params, target, requestId);
    setTimeout(() => machineInterfaces(target), 0);
  });
}

async function forwardsDialog(target, nic) {
  let shown;
  let rules;
  try {
    [shown, rules] = await Promise.all([api("show", {}, target), api("network.forward.list", { nic_id: nic.id }, target)]);
  } catch (error) { notice(errorText(error)); return; }
  const stopped = !shown.runtime || shown.runtime.state !== "running";
  const list = Array.isArray(rules) ? rules : (rules && rules.forwards) || [];
  const canAdd = stopped && (nic.mode === "nat" || nic.mode === "shared-nat");
  panel(t("network_forwards") + " · " + nic.id, target.root_id, [
    button(t("addDevice"), closing(() => forwardForm(target, shown.config, nic, null)), { icon: "plus", disabled: !canAdd, dataset: { action: "forward-add" } }),
  ], list.map((rule) => el("div", { className: "panel-card" },
    el("span", { className: "mono", text: String(rule.protocol || "").toUpperCase() + " " + rule.host_address + ":" + rule.host_port + " → " +
      (rule.guest_ipv4 || nic.reserved_ipv4 || (nic.effective || {}).reserved_ipv4 || nic.id) + ":" + rule.guest_port }),
    el("span", { text: (rule.enabled ? t("on") : t("off")) + ((rule.effective && rule.effective.state) ? " · " + rule.effective.state : "") }),
    el("div", { className: "row" },
      button(t("modify"), closing(() => forwardForm(target, shown.config, nic, rule)), { disabled: !stopped }),
      button(t("remove"), closing(async () => {
        if (await confirmText(t("remove") + " " + (rule.name || rule.rule_id) + "?", "", t("remove"))) {
          try { await api("network.forward.remove", { nic_id: nic.id, rule_id: rule.rule_id, revision: shown.config.config_revision }, target); } catch (error) { notice(errorText(error)); }
        }
        forwardsDialog(target, nic);
      }), { disabled: !stopped })))));
}

async function forwardForm(target, config, nic, rule) {
  let adapters = [];
  try { adapters = await api("network.adapters", {}, { root_id: target.root_id, vm_id: "" }); } catch (error) { notice(errorText(error)); }
  adapters = Array.isArray(adapters) ? adapters : (adapters && adapters.adapters) || [];
  const requestId = uuid();
  form(t("network_forwards"), [
    { key: "name", label: t("name"), value: rule ? rule.name : "forward" },
    { key: "protocol", label: t("network_protocol"), choices: ["tcp", "udp"], value: rule ? rule.protocol : "tcp" },
    { key: "host_address", label: t("network_host_address"), value: rule ? rule.host_address : "127.0.0.1" },
    { key: "host_adapter_id", label: t("network_host_adapter"), optional: true, value: rule && rule.host_adapter_id ? rule.host_adapter_id : "",
      choices: [{ value: "", label: "—" }].concat(adapters.map((adapter) => ({ value: adapter.adapter_id,
        label: adapter.display_name + " · " + (adapter.ipv4 || []).map((entry) => entry.address).join(", ") }))) },
    { key: "host_port", label: t("network_host_port"), type: "number", min: 1, max: 65535, value: rule ? rule.host_port : 8080 },
    { key: "guest_port", label: t("network_guest_port"), type: "number", min: 1, max: 65535, value: rule ? rule.guest_port : 80 },
    { key: "enabled", label: t("status"), choices: ["on", "off"], value: rule && !rule.enabled ? "off" : "on" },
    { key: "nic", label: t("networkCard"), value: nic.id, readOnly: true },
  ], async (values) => {
    const value = Object.assign({}, rule || {}, { name: values.name, protocol: values.protocol, host_address: values.host_address,
      host_port: values.host_port, guest_port: values.guest_port, enabled: values.enabled === "on" });
    delete value.effective;
    if (values.host_adapter_id) value.host_adapter_id = values.host_adapter_id; else delete value.host_adapter_id;
    const params = { value, nic_id: nic.id, revision: config.config_revision };
    if (value.enabled && value.host_address !== "127.0.0.1") {
      const guest = (rule && rule.guest_ipv4) || nic.reserved_ipv4 || nic.id;
      const line = value.protocol.toUpperCase() + " " + value.host_address + ":" + value.host_port + " → " + guest + ":" + value.guest_port;
      if (!(await confirmText(t("network_lan_confirm"), line))) throw new Error(t("cancel"));
      params.allow_lan = true;
    }
    await api(rule ? "network.forward.update" : "network.forward.add", params, target, requestId);
    setTimeout(() => forwardsDialog(target, nic), 0);
  });
}

async function networkRegistry(rootId) {
  const target = { root_id: rootId, vm_id: "" };
  let list;
  try { list = await api("network.list", {}, target); } catch (error) { notice(errorText(error)); return; }
  const networks = Array.isArray(list) ? list : (list && list.networks) || [];
  panel(t("networks"), rootId, [
    button(t("addDevice"), closing(() => registryForm(target, null)), { icon: "plus", dataset: { action: "network-add" } }),
    button(t("network_host_adapter"), closing(async () => {
      try { readOnlyForm(t("network_host_adapter"), await api("network.host.inspect", {}, target)); } catch (error) { notice(errorText(error)); }
    })),
  ], networks.map((net) => el("div", { className: "panel-card", dataset: { network: net.network_id } },
    el("strong", { text: net.name }),
    el("span", { className: "mono", text: [optionLabel(net.type), net.network_id, net.ipv4 && net.ipv4.cidr].filter(Boolean).join(" · ") }),
    el("div", { className: "row" },
      button(t("details"), closing(async () => {
        try { readOnlyForm(t("details"), await api("network.inspect", { network_id: net.network_id }, target)); } catch (error) { notice(errorText(error)); }
      })),
      button(t("network_reconcile"), closing(() => reconcile(target, net))),
      button(t("modify"), closing(() => registryForm(target, net))),
      button(t("remove"), closing(async () => {
        if (await confirmText(t("remove") + " " + net.name + "?", "", t("remove"))) {
          try { await api("network.delete", { network_id: net.network_id, revision: net.revision }, target); } catch (error) { notice(errorText(error)); }
        }
        networkRegistry(rootId);
      })),
      net.type === "bridged" ? button(t("network_prepare_host"), closing(() => hostBridge(target, net, true))) : null,
      net.type === "bridged" ? button(t("network_remove_host"), closing(() => hostBridge(target, net, false))) : null))));
}

function registryForm(target, net) {
  const requestId = uuid();
  const ipv4 = (net && net.ipv4) || {};
  form(net ? t("modify") : t("networks"), [
    { key: "name", label: t("name"), value: net ? net.name : "" },
    { key: "type", label: t("deviceType"), choices: ["shared-nat", "internal", "bridged"], value: net ? net.type : "shared-nat", readOnly: !!net },
    { key: "cidr", label: "IPv4 CIDR", value: ipv4.cidr || "", optional: true },
    { key: "dhcp_start", label: "dhcp_start", value: ipv4.dhcp_start || "", optional: true },
    { key: "dhcp_end", label: "dhcp_end", value: ipv4.dhcp_end || "", optional: true },
    { key: "dns", label: "dns", value: ipv4.dns || "", optional: true },
    { key: "gateway", label: "gateway", value: ipv4.gateway || "", optional: true },
  ], async (values) => {
    const value = { name: values.name };
    if (!net) value.type = values.type;
    const type = net ? net.type : values.type;
    if (type !== "bridged" && (values.cidr || values.dhcp_start || values.dhcp_end || values.dns || values.gateway)) {
      value.ipv4 = { cidr: values.cidr, dhcp_start: values.dhcp_start, dhcp_end: values.dhcp_end, dns: values.dns };
      if (type === "shared-nat") value.ipv4.gateway = values.gateway;
    }
    const params = { value };
    if (net) { params.network_id = net.network_id; params.revision = net.revision; }
    await api(net ? "network.update" : "network.create", params, target, requestId);
    setTimeout(() => networkRegistry(target.root_id), 0);
  });
}

async function reconcile(target, net) {
  const requestId = uuid();
  let plan;
  try { plan = await api("network.reconcile", { network_id: net.network_id, revision: net.revision, plan: true }, target, requestId); } catch (error) { notice(errorText(error)); return; }
  const fields = jsonLines(plan).map((line, index) => ({ key: "plan" + index, label: String(index + 1), value: line.textContent, readOnly: true }));
  form(t("network_reconcile"), fields, plan && plan.executable === true ? async () => {
    await api("network.reconcile", { network_id: net.network_id, revision: net.revision, plan_id: plan.plan_id }, target, requestId);
  } : null, plan && plan.executable !== true, t("network_reconcile"));
}

async function hostBridge(target, net, prepare) {
  let inspection;
  try { inspection = await api("network.host.inspect", {}, target); } catch (error) { notice(errorText(error)); return; }
  const preparation = ((inspection || {}).capabilities || inspection || {}).bridge_preparation || {};
  if (preparation.requires_installed_service_authorization !== true) {
    form(prepare ? t("network_prepare_host") : t("network_remove_host"), [
      { key: "network", label: t("networks"), value: net.name + " · " + net.network_id },
      { key: "help", label: t("network_local_bridge_help"), value: t("network_local_bridge_help") },
      { key: "inspection", label: t("details"), value: JSON.stringify(inspection) },
    ], null, true);
    return;
  }
  const requestId = uuid();
  if (!prepare) {
    let plan;
    try { plan = await api("network.host.remove", { network_id: net.network_id, plan: true }, target, requestId); } catch (error) { notice(errorText(error)); return; }
    form(t("network_remove_host"), jsonLines(plan).map((line, i) => ({ key: "p" + i, label: String(i + 1), value: line.textContent, readOnly: true })),
      plan && plan.backend_executable !== false ? async () => {
        await api("network.host.remove", { network_id: net.network_id, plan_id: plan.plan_id }, target, requestId);
        setTimeout(() => networkRegistry(target.root_id), 0);
      } : null, plan && plan.backend_executable === false, t("network_remove_host"));
    return;
  }
  const candidates = (inspection.adapters || []).filter((adapter) => adapter.bridge_candidate === true && adapter.link_state === "up");
  if (!candidates.length) { readOnlyForm(t("network_prepare_host"), inspection); return; }
  let kept = null;
  form(t("network_prepare_host"), [{ key: "adapter_id", label: t("network_host_adapter"),
    choices: candidates.map((adapter) => ({ value: adapter.adapter_id, label: adapter.display_name })) }], async (values) => {
    if (kept && kept.adapter !== values.adapter_id) throw new Error("Keep the original adapter while this request is unresolved.");
    if (!kept) {
      const plan = await api("network.host.prepare", { network_id: net.network_id, revision: net.revision, adapter_id: values.adapter_id, plan: true }, target, requestId);
      kept = { adapter: values.adapter_id, plan };
    }
    if (!kept.plan || kept.plan.backend_executable !== true) throw new Error(JSON.stringify(kept.plan));
    if (!(await confirmText(t("network_prepare_host"), JSON.stringify(kept.plan), t("network_prepare_host")))) throw new Error(t("cancel"));
    await api("network.host.prepare", { network_id: net.network_id, plan_id: kept.plan.plan_id }, target, requestId);
    setTimeout(() => networkRegistry(target.root_id), 0);
  }, false, t("network_prepare_host"));
}

// ---------------------------------------------------------------------------
// Start-up.

function wire() {
  $("signin-form").addEventListener("submit", signIn);
  for (const node of document.querySelectorAll("[data-open]")) node.addEventListener("click", () => openPreferences(node.dataset.open));
  $("prefs-close").addEventListener("click", () => $("prefs-dialog").close());
  $("product-close").addEventListener("click", () => $("product-dialog").close());
  $("panel-close").addEventListener("click", () => $("panel-dialog").close());
  $("locale-choice").addEventListener("change", (event) => {
    preferences.locale = event.target.value;
    savePreferences(preferences);
    applyLanguage();
  });
  for (const radio of document.querySelectorAll('input[name="theme"]')) {
    radio.addEventListener("change", () => { preferences.theme = radio.value; savePreferences(preferences); applyTheme(); });
  }
  $("form").addEventListener("submit", submitForm);
  $("form-cancel").addEventListener("click", () => { formState = null; $("form-dialog").close(); });
  $("logout").addEventListener("click", signOut);
  $("refresh").addEventListener("click", inventory);
  $("search").addEventListener("input", renderRows);
  $("status-filter").addEventListener("change", renderRows);
  $("create-button").addEventListener("click", createMachine);
  $("cleanup-disks").addEventListener("click", cleanupDisks);
  $("cleanup-firmware").addEventListener("click", cleanupFirmware);
  $("image-run").addEventListener("click", () => imageAction("image.run"));
  $("image-tasks").addEventListener("click", () => imageAction("image.tasks"));
  $("image-pull").addEventListener("click", () => imageAction("image.pull"));
  $("node-tasks").addEventListener("click", nodeTasks);
  $("help-button").addEventListener("click", (event) => helpMenu(event.currentTarget));
  $("sources-toggle").addEventListener("click", (event) => {
    const open = $("sources").classList.toggle("open");
    event.currentTarget.setAttribute("aria-expanded", open ? "true" : "false");
  });
  $("back").addEventListener("click", backToManager);
  $("take-control").addEventListener("click", takeControl);
  $("release-control").addEventListener("click", () => releaseControl());
  $("send-keys").addEventListener("click", sendKeys);
  $("viewer-start").addEventListener("click", async () => {
    try { await api("start"); } catch (error) { notice(errorText(error)); }
    refreshMachine();
    inventory();
  });
  $("viewer-power").addEventListener("click", (event) => powerMenu(event.currentTarget, { root_id: state.root, vm_id: state.vm },
    state.runtime ? state.runtime.state : "unknown"));
  $("record-start").addEventListener("click", recordStart);
  $("record-stop").addEventListener("click", recordStop);
  $("viewer-network").addEventListener("click", () => machineInterfaces({ root_id: state.root, vm_id: state.vm }));
  $("screenshot").addEventListener("click", screenshot);
  $("devices-toggle").addEventListener("click", (event) => {
    const panelNode = $("devices-panel");
    panelNode.hidden = !panelNode.hidden;
    $("devices-toggle-label").dataset.i18n = panelNode.hidden ? "showDevices" : "hideDevices";
    $("devices-toggle-label").textContent = t(panelNode.hidden ? "showDevices" : "hideDevices");
    event.currentTarget.setAttribute("aria-expanded", panelNode.hidden ? "false" : "true");
  });
  $("device-add").addEventListener("click", () => deviceForm(null));
  $("viewer-settings").addEventListener("click", () => machineSettings({ root_id: state.root, vm_id: state.vm }));
  $("viewer-delete").addEventListener("click", () => deleteMachine({ root_id: state.root, vm_id: state.vm }));
  const canvas = $("screen");
  canvas.addEventListener("keydown", screenKey);
  canvas.addEventListener("keyup", screenKey);
  canvas.addEventListener("mousemove", screenPointer);
  canvas.addEventListener("mousedown", screenButton);
  canvas.addEventListener("mouseup", screenButton);
  canvas.addEventListener("wheel", screenWheel, { passive: false });
  canvas.addEventListener("contextmenu", (event) => event.preventDefault());
  window.addEventListener("blur", () => { if (state.lease) releaseControl(); });
  document.addEventListener("visibilitychange", () => { if (document.hidden && state.lease) releaseControl(); });
  document.addEventListener("keydown", (event) => { if (!$("popover").hidden) popoverKeys(event); });
  document.addEventListener("mousedown", (event) => { if (!$("popover").hidden && !$("popover").contains(event.target)) closePopover(); });
  tooltips();
  setInterval(pointerTick, 33);
  setInterval(controlTick, 2000);
}

async function start() {
  wire();
  applyTheme();
  applyLanguage();
  request("/product").then((data) => {
    product = data || product;
    $("version").textContent = "orvik " + product.version;
  }).catch(() => undefined);
  try {
    const data = await request("/session");
    state.csrf = data.csrf;
    showApplication();
    await initialInventory();
  } catch (ignored) {
    showSignIn();
  }
}

if (typeof document !== "undefined") {
  window.orvikNodeViewer = { open: () => notice(t("unavailable")) };
  window.orvikNodeManager = { open: nodeTasks };
  window.orvikImageTasks = { open: () => imageAction("image.tasks") };
  Object.assign(window, { t, api, request, form, contextMenu, notice, button, el });
  start();
}
